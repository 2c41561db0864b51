"""The key's side of the key agreement, for the ecc tests.

gen CURVE [compressed]           -> "<private hex> <public hex>"
derive CURVE PRIVATE SERVER_PUB  -> "<shared secret hex>"
CURVE is x25519, p256 or p384.
"""
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, x25519

RAW = serialization.Encoding.Raw
CURVES = {"p256": ec.SECP256R1, "p384": ec.SECP384R1}


def gen(curve, compressed):
    if curve == "x25519":
        key = x25519.X25519PrivateKey.generate()
        priv = key.private_bytes(RAW, serialization.PrivateFormat.Raw, serialization.NoEncryption())
        pub = key.public_key().public_bytes(RAW, serialization.PublicFormat.Raw)
        return priv.hex(), pub.hex()
    key = ec.generate_private_key(CURVES[curve]())
    fmt = serialization.PublicFormat.CompressedPoint if compressed else serialization.PublicFormat.UncompressedPoint
    pub = key.public_key().public_bytes(serialization.Encoding.X962, fmt)
    return format(key.private_numbers().private_value, "x"), pub.hex()


def derive(curve, priv, server_pub):
    if curve == "x25519":
        key = x25519.X25519PrivateKey.from_private_bytes(bytes.fromhex(priv))
        return key.exchange(x25519.X25519PublicKey.from_public_bytes(bytes.fromhex(server_pub))).hex()
    key = ec.derive_private_key(int(priv, 16), CURVES[curve]())
    peer = ec.EllipticCurvePublicKey.from_encoded_point(CURVES[curve](), bytes.fromhex(server_pub))
    return key.exchange(ec.ECDH(), peer).hex()


if __name__ == "__main__":
    if sys.argv[1] == "gen":
        print(*gen(sys.argv[2], len(sys.argv) > 3 and sys.argv[3] == "compressed"))
    else:
        print(derive(sys.argv[2], sys.argv[3], sys.argv[4]))
