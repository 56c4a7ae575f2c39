// root_certificates: writes the program's built-in table of root
// certificate authorities as a C++ source. Reads a PEM bundle (Debian's
// ca-certificates bundle at build time) and emits every certificate's DER
// bytes, in bundle order; fails when the bundle holds no certificate or a
// block that does not parse.
//
//   root_certificates <bundle.pem> <output.cpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: root_certificates <bundle.pem> <output.cpp>\n");
    return 2;
  }
  BIO* in = BIO_new_file(argv[1], "r");
  if (in == nullptr) {
    std::fprintf(stderr, "root_certificates: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<std::vector<unsigned char>> certificates;
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    X509_free(cert);
    if (length <= 0) {
      std::fprintf(stderr, "root_certificates: a certificate does not encode\n");
      return 1;
    }
    certificates.emplace_back(der, der + length);
    OPENSSL_free(der);
  }
  // The loop ends at the end of the bundle (no start line) or at a bad block.
  const unsigned long last = ERR_peek_last_error();
  BIO_free(in);
  if (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
    std::fprintf(stderr, "root_certificates: %s holds a block that does not parse\n", argv[1]);
    return 1;
  }
  if (certificates.empty()) {
    std::fprintf(stderr, "root_certificates: %s holds no certificate\n", argv[1]);
    return 1;
  }
  std::string out = "// Generated at build time from the system's CA bundle; do not edit.\n";
  out += "#include \"net/root_certificates.h\"\n\nnamespace corvane_zozi_lib::net {\nnamespace {\n";
  for (std::size_t i = 0; i < certificates.size(); ++i) {
    out += "const unsigned char kRoot" + std::to_string(i) + "[] = {";
    for (std::size_t j = 0; j < certificates[i].size(); ++j) {
      if (j % 24 == 0) out += "\n";
      out += std::to_string(certificates[i][j]) + ",";
    }
    out += "};\n";
  }
  out += "const std::span<const unsigned char> kRoots[] = {\n";
  for (std::size_t i = 0; i < certificates.size(); ++i) {
    out += "    {kRoot" + std::to_string(i) + ", sizeof kRoot" + std::to_string(i) + "},\n";
  }
  out +=
      "};\n}  // namespace\n\nstd::span<const std::span<const unsigned char>> builtin_root_certificates() { return "
      "kRoots; }\n\n";
  out += "}  // namespace corvane_zozi_lib::net\n";
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << out;
  if (!file) {
    std::fprintf(stderr, "root_certificates: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
