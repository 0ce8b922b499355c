// Saves the configuration and refreshes the certificate cache, over and over, until it is
// killed. Usage: crash_writer SERVICE_URL_A SERVICE_URL_B CA_PEM_FILE (with APPDATA set); the
// refreshes take turns between the two endpoints, so consecutive pairs differ.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "internal/base/file.h"
#include "internal/config/config.h"
#include "internal/service/server/cert/cert.h"

using namespace quillport;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: crash_writer SERVICE_URL_A SERVICE_URL_B CA_PEM_FILE\n", stderr);
    return 2;
  }
  std::ifstream ca_file(argv[3], std::ios::binary);
  const std::string ca{std::istreambuf_iterator<char>(ca_file), std::istreambuf_iterator<char>()};
  auto cfg = config::Load();
  std::fputs("writing\n", stderr);
  for (std::int64_t i = 1;; ++i) {
    cfg->SetTCIServerPort(i % 65535 + 1);
    cfg->SetWSJTClientHost(std::string(static_cast<std::size_t>(i % 300), 'h'));
    if (Error err = cfg->Save()) {
      std::fprintf(stderr, "save: %s\n", err.Message().c_str());
      return 1;
    }
    const cert::Options options{.service_url = argv[1 + i % 2],
                                .folder = file::FromUTF8(config::Dir()),
                                .extra_ca_pem = ca};
    if (auto pair = cert::Ensure(options); !pair.ok()) {
      std::fprintf(stderr, "refresh: %s\n", pair.error().Message().c_str());
      return 1;
    }
  }
}
