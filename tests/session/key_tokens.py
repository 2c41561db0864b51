"""Mints session-cache tokens with PyJWT, as an independent issuer.

Usage: key_tokens.py SECRET SUBJECT FINGERPRINT RSA_KEY_PEM_PATH
Prints one JSON object: case name -> compact token.
"""
import json
import sys
import time

import jwt

secret, subject, fingerprint, rsa_key_path = sys.argv[1:5]
now = int(time.time())
identity = {"sub": subject, "cnf": {"x5t#S256": fingerprint}}
good = dict(identity, exp=now + 3600, nbf=now)

with open(rsa_key_path) as f:
    rsa_key = f.read()

tokens = {
    "hs256": jwt.encode(good, secret, algorithm="HS256"),
    "hs384": jwt.encode(good, secret, algorithm="HS384"),
    "hs512": jwt.encode(good, secret, algorithm="HS512"),
    "rs256": jwt.encode(good, rsa_key, algorithm="RS256"),
    "none": jwt.encode(good, None, algorithm="none"),
    "wrong_secret": jwt.encode(good, secret + "x", algorithm="HS256"),
    "expired": jwt.encode(dict(identity, exp=now - 120, nbf=now - 3600), secret, algorithm="HS256"),
    "not_yet_valid": jwt.encode(dict(identity, exp=now + 7200, nbf=now + 3600), secret, algorithm="HS256"),
    "issued_in_future": jwt.encode(dict(good, iat=now + 3600), secret, algorithm="HS256"),
    "no_exp": jwt.encode(dict(identity, nbf=now), secret, algorithm="HS256"),
    "exp_as_text": jwt.encode(dict(identity, exp=str(now + 3600)), secret, algorithm="HS256"),
    "no_identity": jwt.encode({"exp": now + 3600, "nbf": now}, secret, algorithm="HS256"),
    "no_fingerprint": jwt.encode({"exp": now + 3600, "nbf": now, "sub": subject}, secret, algorithm="HS256"),
    "other_key": jwt.encode(dict(good, sub="0x0BADC0DE", cnf={"x5t#S256": "AAAA"}), secret, algorithm="HS256"),
}
print(json.dumps(tokens))
