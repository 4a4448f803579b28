/*
 * Turns the host's raw texts into facts without touching the file system, so the readers can run
 * on made-up input. eachLine drives the line-based readers, whose callbacks return false to stop
 * early. PciLookup's result is meant for AdapterName, which falls back to the numeric ids when no
 * device name was found.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "platform/linux/hwdesc.h"

namespace veltrane::platform::hwdesc {

namespace {

// Calls f(line) for each line (without its end) until f answers false.
template <class F>
void eachLine(std::string_view text, F f) {
  // A last line without a newline is still delivered, and a final newline adds no empty line after
  // it.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
  }
}

// os-release's shell-like value: quotes removed, backslash escapes in double quotes kept literal.
std::string unquote(std::string_view v) {
  v = text::TrimSpace(v);
  // The length test keeps a lone quote character from counting as both its opening and closing
  // quote.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    char q = v.front();
    v = v.substr(1, v.size() - 2);
    if (q == '\'') return std::string(v);
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
      // Skips the backslash and keeps the character after it: a\"b becomes a"b. A backslash at the
      // very end has nothing to escape and stays.
      if (v[i] == '\\' && i + 1 < v.size()) i++;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::optional<uint16_t> Hex16(std::string_view s) {
  if (s.starts_with("0x")) s.remove_prefix(2);
  // Four digits fill the 16 bits exactly, so the shifts below lose nothing: "0x10de" leaves
  // "10de", giving 0x10de.
  if (s.empty() || s.size() > 4) return std::nullopt;
  uint16_t v = 0;
  for (char c : s) {
    int d = text::HexDigit(c);
    if (d < 0) return std::nullopt;
    v = static_cast<uint16_t>(v << 4 | d);
  }
  return v;
}

std::string CpuModelName(std::string_view cpuinfo) {
  std::string out;
  int processors = 0;
  eachLine(cpuinfo, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view k = text::TrimSpace(line.substr(0, colon));
    // A second "processor" line ends the scan, so a processor without a model name gives ""
    // instead of a later one's name.
    if (k == "processor" && ++processors > 1) return false;
    if (k != "model name") return true;
    out = std::string(text::TrimSpace(line.substr(colon + 1)));
    return false;
  });
  return out;
}

std::string OsProductName(std::string_view osRelease) {
  std::string pretty, name, version;
  eachLine(osRelease, [&](std::string_view line) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return true;
    std::string_view k = text::TrimSpace(line.substr(0, eq));
    if (k == "PRETTY_NAME") pretty = unquote(line.substr(eq + 1));
    else if (k == "NAME") name = unquote(line.substr(eq + 1));
    else if (k == "VERSION") version = unquote(line.substr(eq + 1));
    return true;
  });
  // A blank PRETTY_NAME counts as missing. In the fallback, trimming removes the joining space
  // when name or version is empty.
  if (!text::TrimSpace(pretty).empty()) return std::string(text::TrimSpace(pretty));
  return std::string(text::TrimSpace(name + " " + version));
}

PciNames PciLookup(std::string_view pciIds, uint16_t vendor, uint16_t device) {
  PciNames out;
  bool inVendor = false;
  eachLine(pciIds, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return true;
    if (line.starts_with("C ")) return false;  // the device classes follow the vendors
    if (line.front() != '\t') {
      // Another unindented line means the vendor's block is over; the vendor name found so far is
      // returned with an empty device.
      if (inVendor) return false;
      auto v = Hex16(line.substr(0, 4));
      if (v && *v == vendor && line.size() > 4) {
        inVendor = true;
        out.vendor = std::string(text::TrimSpace(line.substr(4)));
      }
      return true;
    }
    // Two tabs mark subsystem entries, which belong to the device above them and are not devices
    // themselves.
    if (!inVendor || line.starts_with("\t\t")) return true;
    auto d = Hex16(line.substr(1, 4));
    if (d && *d == device && line.size() > 5) {
      out.device = std::string(text::TrimSpace(line.substr(5)));
      return false;
    }
    return true;
  });
  return out;
}

std::string AdapterName(const PciNames& n, uint16_t vendor, uint16_t device) {
  // A vendor name alone is not enough: without a device name the ids are shown, such as 8086:00a1
  // for 0x8086 and 0x00a1.
  if (!n.device.empty()) return n.vendor.empty() ? n.device : n.vendor + " " + n.device;
  return fmt::format("PCI 显示设备 {:04x}:{:04x}", vendor, device);
}

}  // namespace veltrane::platform::hwdesc
