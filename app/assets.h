// The front end compiled into the executable: every file under web/, by its path below web/
// ("index.html", "img/logo.png"). The table is generated at build time.
#pragma once

#include <span>
#include <string_view>

namespace veltrane::app {

struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

std::span<const EmbeddedFile> EmbeddedWeb();

}  // namespace veltrane::app
