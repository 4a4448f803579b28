// What the host itself knows, shown as volatile keys that are never saved: the network adapters,
// the hardware description and a restart the host is waiting for.
#include <unistd.h>

#include <fmt/format.h>

#include "platform/linux/hwdesc.h"
#include "platform/linux/registry_store.h"
#include "platform/machine.h"
#include "platform/net.h"

namespace veltrane::platform::reg::store {

// Walks elems below the hive's root, making each missing key as a volatile one.
Node* volatileNode(Hive& h, const std::vector<std::string>& elems, int64_t now) {
  Node* n = h.root.get();
  for (const auto& part : elems) n = kidOrMake(n, part, now, true);
  return n;
}

// The adapters appear under the TCP/IP and network class keys as volatile keys, so programs find
// them by the registry walk Windows programs use; they are rebuilt on every load.
void graftAdapters(Hive& h) {
  if (!h.sid.empty()) return;
  h.adapters = net::AdapterGeneration();
  // Adapters a rebuild no longer lists go with their keys.
  for (const auto& parent : {std::vector<std::string>{"SYSTEM", "CurrentControlSet", "Services", "Tcpip", "Parameters", "Interfaces"},
                             std::vector<std::string>{"SYSTEM", "CurrentControlSet", "Control", "Network",
                                                      "{4D36E972-E325-11CE-BFC1-08002BE10318}"}}) {
    Node* n = h.root.get();
    for (const auto& part : parent) n = n ? n->kid(part) : nullptr;
    if (!n) continue;
    std::erase_if(n->kids, [](const auto& kv) { return kv.second->isVolatile; });
  }
  int64_t now = nowNs();
  auto multi = [](std::string name, std::vector<std::string> v) { return Value{std::move(name), MULTI_SZ, {}, std::move(v)}; };
  for (const auto& a : net::Adapters()) {
    if (a.guid.empty()) continue;
    Node* k = volatileNode(h, {"SYSTEM", "CurrentControlSet", "Services", "Tcpip", "Parameters", "Interfaces", a.guid}, now);
    std::string dw(4, '\0');
    dw[0] = a.dhcp ? 1 : 0;
    k->values = {Value{"EnableDHCP", DWORD, dw, {}}};
    std::vector<std::string> gw;
    if (!a.gateway.empty()) gw.push_back(a.gateway);
    if (a.dhcp) {
      k->values.push_back(szValue("DhcpIPAddress", a.addresses.empty() ? "" : a.addresses.front()));
      k->values.push_back(multi("DhcpDefaultGateway", gw));
    } else {
      k->values.push_back(multi("IPAddress", a.addresses));
      k->values.push_back(multi("DefaultGateway", gw));
    }
    k->values.push_back(szValue("NameServer", text::Join(a.staticDns, ",")));
    k->values.push_back(szValue("DhcpNameServer", text::Join(a.dhcpDns, " ")));
    Node* c = volatileNode(h, {"SYSTEM", "CurrentControlSet", "Control", "Network",
                               "{4D36E972-E325-11CE-BFC1-08002BE10318}", a.guid, "Connection"}, now);
    c->values = {szValue("Name", a.name)};
  }
}

namespace {

// On the host the hardware description comes from the live machine, as Windows rebuilds it at
// boot: processor, board and BIOS, the display adapters' class keys and the product name. A fake
// machine keeps what its test seeded. A value set here in a key that the file already holds is
// written back with that key, and replaced again at the next load.
void graftHardware(Hive& h) {
  if (!h.sid.empty() || !Current().hostProfile) return;
  const auto& f = hwdesc::Host();
  int64_t now = nowNs();
  auto put = [&](Node* n, std::string name, const std::string& v) {
    if (!v.empty()) putValue(n, szValue(std::move(name), v));
  };
  Node* cpu = volatileNode(h, {"HARDWARE", "DESCRIPTION", "System", "CentralProcessor", "0"}, now);
  put(cpu, "ProcessorNameString", f.cpuName);
  Node* bios = volatileNode(h, {"HARDWARE", "DESCRIPTION", "System", "BIOS"}, now);
  put(bios, "BaseBoardManufacturer", f.boardVendor);
  put(bios, "BaseBoardProduct", f.boardName);
  put(bios, "BIOSVendor", f.biosVendor);
  put(bios, "BIOSVersion", f.biosVersion);
  put(bios, "BIOSReleaseDate", f.biosDate);
  for (size_t i = 0; i < f.gpus.size(); i++) {
    Node* g = volatileNode(h, {"SYSTEM", "CurrentControlSet", "Control", "Class",
                               "{4d36e968-e325-11ce-bfc1-08002be10318}", fmt::format("{:04}", i)}, now);
    put(g, "DriverDesc", f.gpus[i]);
  }
  Node* nt = volatileNode(h, {"SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion"}, now);
  put(nt, "ProductName", f.productName);
}

}  // namespace

// A restart the host is waiting for shows as Windows Update's RebootRequired key. Asked at every
// look, since the flag appears while the program runs; it goes only with the restart.
void graftReboot(Hive& h) {
  if (!h.sid.empty()) return;
  const std::string& flag = Current().rebootFlag;
  if (flag.empty() || ::access(flag.c_str(), F_OK) != 0) return;
  (void)volatileNode(h, {"SOFTWARE", "Microsoft", "Windows", "CurrentVersion", "WindowsUpdate", "Auto Update",
                         "RebootRequired"}, nowNs());
}

void graftMachine(Hive& h) {
  graftAdapters(h);
  graftHardware(h);
  graftReboot(h);
}

// Parses a hive file's text into h.root.

}  // namespace veltrane::platform::reg::store
