/*
 * Runs the openssl command line to make a CA and certificates signed by it, with each result left
 * as a file in one folder. The CA pair must exist before Issue is called, either made by the
 * public constructor or left there by an earlier PKI and picked up by Reuse. Any command that
 * fails ends in an exception.
 */
#include "support/pki.h"

#include <fmt/format.h>

#include <random>
#include <stdexcept>

#include "support/process.h"

namespace ostrel::testing {
namespace {

// Commands that send stderr to /dev/null leave `r.err` empty, so for those the message shows just
// the command.
void Run(const std::string& cmd) {
  auto r = Shell(cmd);
  if (r.status != 0) throw std::runtime_error("openssl failed: " + cmd + "\n" + r.err);
}

// Certificates of one CA need distinct serials, also across fixtures that
// reuse the CA.
std::string RandomSerial() {
  // The mask clears the top bit, so the 64-bit serial stays positive: a first draw of 0x9abcdef0
  // becomes 0x1abcdef0.
  std::random_device rd;
  return fmt::format("0x{:08x}{:08x}", rd() & 0x7fffffff, rd());
}

}  // namespace

TestPki::TestPki(std::filesystem::path dir, const std::string& ca_name) : dir_(std::move(dir)) {
  ca_ = {dir_ / "ca.key", dir_ / "ca.crt"};
  Run(fmt::format("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '{}' 2>/dev/null",
                  ca_.key.string()));
  Run(fmt::format(
      "openssl req -x509 -new -key '{}' -subj '/CN={}' -days 3650 -sha256 "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out '{}'",
      ca_.key.string(), ca_name, ca_.cert.string()));
}

// Makes no key and checks nothing; if the CA files are absent, the first Issue throws.
TestPki TestPki::Reuse(std::filesystem::path dir) {
  TestPki p;
  p.dir_ = std::move(dir);
  p.ca_ = {p.dir_ / "ca.key", p.dir_ / "ca.crt"};
  return p;
}

// Issuing twice under one `name` overwrites the earlier files. `options.days` has no effect when
// `expired` is set.
CertPaths TestPki::Issue(const std::string& name, const std::string& cn, const Options& options) {
  CertPaths p{dir_ / (name + ".key"), dir_ / (name + ".crt")};
  auto csr = dir_ / (name + ".csr");
  auto ext = dir_ / (name + ".ext");
  Run(fmt::format("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '{}' 2>/dev/null",
                  p.key.string()));
  Run(fmt::format("openssl req -new -key '{}' -subj '/CN={}' -out '{}'", p.key.string(), cn, csr.string()));
  std::string extensions = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n";
  if (!options.ext_key_usage.empty()) extensions += "extendedKeyUsage=" + options.ext_key_usage + "\n";
  // The extensions hold real newlines and go through '%s', so printf writes them unchanged.
  Run(fmt::format("printf '%s' '{}' > '{}'", extensions, ext.string()));
  std::string validity = options.expired
                             ? "-startdate 20200101000000Z -enddate 20210101000000Z"
                             : fmt::format("-days {}", options.days);
  // `openssl ca` is the only CLI that takes explicit dates; x509 -req takes days.
  if (options.expired) {
    // `openssl ca` needs a small database on disk. `unique_subject=no` allows the same CN to be
    // issued again.
    auto cfg = dir_ / "ca.cnf";
    Run(fmt::format(
        "mkdir -p '{0}/db' && touch '{0}/db/index.txt' && echo 01 > '{0}/db/serial' && "
        "printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase={0}/db/index.txt\\nnew_certs_dir={0}/db\\nserial={0}/db/serial\\n"
        "default_md=sha256\\npolicy=p\\nunique_subject=no\\n[p]\\ncommonName=supplied\\n' > '{1}'",
        dir_.string(), cfg.string()));
    // `-batch` prevents prompts that would wait for input, and `-notext` keeps the output file to
    // plain PEM.
    Run(fmt::format("openssl ca -batch -config '{}' -cert '{}' -keyfile '{}' -in '{}' -out '{}' {} "
                    "-extfile '{}' -notext -rand_serial 2>/dev/null",
                    cfg.string(), ca_.cert.string(), ca_.key.string(), csr.string(), p.cert.string(), validity,
                    ext.string()));
  } else {
    Run(fmt::format("openssl x509 -req -in '{}' -CA '{}' -CAkey '{}' -set_serial {} {} -sha256 -extfile '{}' "
                    "-out '{}' 2>/dev/null",
                    csr.string(), ca_.cert.string(), ca_.key.string(), RandomSerial(), validity, ext.string(),
                    p.cert.string()));
  }
  return p;
}

}  // namespace ostrel::testing
