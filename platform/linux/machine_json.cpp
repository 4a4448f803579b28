// machine.json: a fake machine read from its folder, and written back for a child process.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/winpath.h"
#include "platform/linux/machine_internal.h"

namespace veltrane::platform {

namespace {

using nlohmann::json;

// Typed reads of optional JSON keys for LoadProfile. A value of the wrong type is recorded in err
// and the default returned, so the caller keeps building the profile without a test after each
// read and looks at err once, at its end.
struct ProfileReader {
  std::string file;
  std::optional<Error> err;

  void bad(std::string_view what) {
    // The first complaint stays; later ones are dropped, so the message names the earliest fault
    // in reading order.
    if (!err) err = Error(fmt::format("机器配置 {} 有误：{}", file, what), Errc::kInvalid);
  }
  std::string str(const json& j, const char* key, std::string def = {}) {
    auto it = j.find(key);
    // A missing key and an explicit null both give def, but "" is a value: "userName": "" stays
    // empty and does not become "user".
    if (it == j.end() || it->is_null()) return def;
    if (!it->is_string()) {
      bad(fmt::format("“{}”应为字符串", key));
      return def;
    }
    return it->get<std::string>();
  }
  std::optional<uint64_t> bytes(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    // The parser stores a whole number without a sign as unsigned, so 4096 passes while -1, 4096.5
    // and "4096" are refused.
    if (!it->is_number_unsigned()) {
      bad(fmt::format("“{}”应为非负整数（字节数）", key));
      return std::nullopt;
    }
    return it->get<uint64_t>();
  }
};

// A mount's value: its host folder, or an object naming it with the flags of a bin's mount.
std::optional<Mount> parseMount(const json& v, const std::string& folder) {
  // Relative hosts, members included, are taken from the profile's folder, not from the working
  // folder.
  auto hostOf = [&](const json& h) -> std::optional<std::string> {
    if (!h.is_string() || h.get<std::string>().empty()) return std::nullopt;
    return detail::canonical(detail::absHost(h.get<std::string>(), folder));
  };
  Mount m;
  if (!v.is_object()) {
    auto h = hostOf(v);
    if (!h) return std::nullopt;
    m.host = *h;
    return m;
  }
  auto h = v.find("host");
  auto host = h == v.end() ? std::nullopt : hostOf(*h);
  if (!host) return std::nullopt;
  m.host = *host;
  // A flag of the wrong type fails the whole mount instead of falling back to its default;
  // LoadProfile then reports the mount by its prefix.
  if (auto o = v.find("ofItsDrive"); o != v.end() && !o->is_null()) {
    if (!o->is_boolean()) return std::nullopt;
    m.ofItsDrive = o->get<bool>();
  }
  if (auto o = v.find("readOnly"); o != v.end() && !o->is_null()) {
    if (!o->is_boolean()) return std::nullopt;
    m.readOnly = o->get<bool>();
  }
  if (auto ms = v.find("members"); ms != v.end() && !ms->is_null()) {
    if (!ms->is_array()) return std::nullopt;
    for (const auto& e : *ms) {
      auto mh = hostOf(e);
      if (!mh) return std::nullopt;
      m.members.push_back(*mh);
    }
  }
  return m;
}

// A JSON number is taken as it is, a string as hexadecimal with dashes ignored: 10 gives 10, "10"
// gives 16, and "1A2B-3C4D" gives 0x1A2B3C4D. The error text is empty because LoadProfile words
// its own message.
Result<uint32_t> parseSerial(const json& j) {
  if (j.is_number_unsigned() && j.get<uint64_t>() <= UINT32_MAX) return static_cast<uint32_t>(j.get<uint64_t>());
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 16);
    // An empty string also leaves end at the terminator and would pass as 0, hence the separate
    // test. Eight characters in base 16 cannot exceed 32 bits, so the cast loses nothing even
    // where unsigned long is wider.
    if (!s.empty() && s.size() <= 8 && end && *end == '\0') return static_cast<uint32_t>(v);
  }
  return Fail("", Errc::kInvalid);
}

// Accepts "c" or "C:" and returns 'C'. The colon is removed from two characters only, so ":" alone
// fails the letter test; the casts keep bytes above 127 valid arguments for isalpha and toupper.
Result<char> parseLetter(const std::string& s) {
  std::string_view v(s);
  if (v.size() == 2 && v[1] == ':') v.remove_suffix(1);
  if (v.size() != 1 || !std::isalpha(static_cast<unsigned char>(v[0]))) return Fail("", Errc::kInvalid);
  return static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
}

}  // namespace

// A file that cannot be read or parsed returns at once, while faults in its content gather in rd
// until the end. Mounts are read first because the default drives and the default exePath are
// worked out from them.
Result<Profile> LoadProfile(const std::string& folderArg) {
  using namespace detail;
  // This text also seeds the default volume GUIDs and SID, so it is resolved first: two spellings
  // of one existing folder must give the same machine.
  std::string folder = canonical(absHost(folderArg));
  std::string file = folder + "/machine.json";
  auto text = file::ReadRegular(file, 16 << 20);
  if (!text) {
    // A missing file keeps its own code so that callers can tell it from a broken one; other read
    // errors become kInvalid.
    return Fail(fmt::format("读取机器配置 {} 失败：{}", file, text.error().text()),
                text.error().code() == Errc::kNotFound ? Errc::kNotFound : Errc::kInvalid);
  }
  json j;
  try {
    j = json::parse(*text);
  } catch (const json::exception& e) {
    return Fail(fmt::format("机器配置 {} 不是有效的 JSON：{}", file, e.what()), Errc::kInvalid);
  }
  if (!j.is_object()) return Fail(fmt::format("机器配置 {} 有误：顶层应为对象", file), Errc::kInvalid);

  ProfileReader rd{file, {}};
  Profile p;
  auto mounts = j.find("mounts");
  if (mounts == j.end() || !mounts->is_object() || mounts->empty()) {
    rd.bad("缺少挂载表“mounts”（Windows 路径前缀 → 主机文件夹）");
  } else {
    for (const auto& [prefix, host] : mounts->items()) {
      std::string pre = winpath::FromSlash(prefix);
      if (pre.size() == 2 && pre[1] == ':') pre += '\\';  // "C:" names the drive, not its working folder
      pre = winpath::Clean(pre);
      if (!winpath::IsAbs(pre)) {
        rd.bad(fmt::format("挂载前缀“{}”不是 Windows 绝对路径", prefix));
        continue;
      }
      auto m = parseMount(host, folder);
      if (!m) {
        rd.bad(fmt::format("挂载“{}”的主机文件夹应为非空字符串，或 {{\"host\": …, \"ofItsDrive\": …, \"members\": […]}}", prefix));
        continue;
      }
      // The fallback for "drives" takes its letter from here, and letters given in the file are
      // upper-cased too. A UNC prefix has a backslash in second place and is left alone.
      if (pre.size() >= 2 && pre[1] == ':') pre[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(pre[0])));
      m->prefix = pre;
      p.mounts.push_back(std::move(*m));
    }
  }

  // An empty array means a machine without drives; only a missing or null key derives them from
  // the mounts.
  if (auto drives = j.find("drives"); drives != j.end() && !drives->is_null()) {
    if (!drives->is_array()) rd.bad("“drives”应为数组");
    // After a wrong type is recorded an empty array is walked instead, so the remaining keys are
    // still read.
    for (const auto& d : drives->is_array() ? *drives : json::array()) {
      if (!d.is_object()) {
        rd.bad("“drives”的每一项应为对象");
        continue;
      }
      Drive dr;
      auto letter = parseLetter(rd.str(d, "letter"));
      if (!letter) {
        rd.bad("盘符“letter”应为一个字母，如 \"C\"");
        continue;
      }
      dr.letter = *letter;
      dr.type = rd.str(d, "type", "fixed");
      // With the folder in the seed, C: of two machines differs, yet each stays the same from run
      // to run.
      dr.volumeGuid = rd.str(d, "volumeGuid", guidFrom(fmt::format("veltrane volume {}: {}", dr.letter, folder)));
      if (auto s = d.find("serial"); s != d.end() && !s->is_null()) {
        auto v = parseSerial(*s);
        if (!v) rd.bad("卷序列号“serial”应为 32 位无符号数或 \"XXXX-XXXX\"");
        // The 0 only fills the field: the recorded error makes the load fail.
        dr.serial = v.value_or(0);
      } else {
        // Derived from the GUID rather than the folder, so a GUID given in the file settles the
        // serial as well.
        dr.serial = serialFrom(dr.volumeGuid);
      }
      dr.label = rd.str(d, "label");
      dr.fileSystem = rd.str(d, "fileSystem", "NTFS");
      dr.totalBytes = rd.bytes(d, "totalBytes");
      dr.freeBytes = rd.bytes(d, "freeBytes");
      dr.device = rd.str(d, "device");
      p.drives.push_back(dr);
    }
  } else {
    for (const auto& m : p.mounts) {
      // Only drive roots count: "C:\" has three characters, while "C:\Data" is a folder inside a
      // drive and adds none.
      if (m.prefix.size() != 3 || m.prefix[1] != ':') continue;
      Drive dr;
      dr.letter = m.prefix[0];
      dr.type = "fixed";
      dr.volumeGuid = guidFrom(fmt::format("veltrane volume {}: {}", dr.letter, folder));
      dr.serial = serialFrom(dr.volumeGuid);
      dr.fileSystem = "NTFS";
      p.drives.push_back(dr);
    }
  }

  Env fileEnv;
  if (auto env = j.find("env"); env != j.end() && !env->is_null()) {
    if (!env->is_object()) {
      rd.bad("“env”应为对象（变量名 → 值）");
    } else {
      for (const auto& [k, v] : env->items()) {
        if (!v.is_string()) {
          rd.bad(fmt::format("环境变量“{}”的值应为字符串", k));
          continue;
        }
        fileEnv.emplace_back(k, v.get<std::string>());
      }
    }
  }
  // The file's variables are laid over the process environment. Inherited values stay as they are;
  // unlike in HostProfile, host paths in them are not turned into Windows ones.
  Env env = processEnviron();
  for (const auto& [k, v] : fileEnv) {
    auto it = findVar(env, k);
    if (it != env.end()) {
      *it = {k, v};  // the file's spelling of the name too
    } else {
      env.emplace_back(k, v);
    }
  }
  p.env = dedupe(env);

  p.userName = rd.str(j, "userName", "user");
  p.userSid = rd.str(j, "userSid", sidFrom("veltrane user:" + folder, 1001));
  p.computerName = rd.str(j, "computerName", "PC");
  if (auto e = j.find("elevated"); e != j.end() && !e->is_null()) {
    if (!e->is_boolean()) rd.bad("“elevated”应为 true 或 false");
    p.elevated = e->is_boolean() && e->get<bool>();
  }
  // An empty array is kept as an empty search path; the default folders stand in only for a
  // missing or null key.
  if (auto sp = j.find("searchPath"); sp != j.end() && !sp->is_null()) {
    if (!sp->is_array()) rd.bad("“searchPath”应为字符串数组");
    for (const auto& d : sp->is_array() ? *sp : json::array()) {
      if (!d.is_string()) {
        rd.bad("“searchPath”应为字符串数组");
        continue;
      }
      p.searchPath.push_back(d.get<std::string>());
    }
  } else {
    p.searchPath = defaultSearchPath();
  }
  if (auto m = j.find("memory"); m != j.end() && !m->is_null()) {
    if (!m->is_object()) rd.bad("“memory”应为对象");
    // The conditional yields a temporary copy, which the const reference keeps alive for the reads
    // below.
    const json& mj = m->is_object() ? *m : json::object();
    p.memory = MemoryFigures{rd.bytes(mj, "total").value_or(0), rd.bytes(mj, "avail").value_or(0),
                             rd.bytes(mj, "commitLimit").value_or(0), rd.bytes(mj, "committed").value_or(0)};
  }
  if (auto a = j.find("adapters"); a != j.end() && !a->is_null()) {
    if (!a->is_array()) rd.bad("“adapters”应为数组");
    // Set before the loop so that "adapters": [] gives a present but empty list, distinct from a
    // missing key. SaveProfile keeps that difference, and "services" works the same way.
    p.adapters.emplace();
    for (const auto& aj : a->is_array() ? *a : json::array()) {
      if (!aj.is_object()) {
        rd.bad("“adapters”的每一项应为对象");
        continue;
      }
      NetAdapter n;
      n.guid = rd.str(aj, "guid");
      n.name = rd.str(aj, "name");
      n.gateway = rd.str(aj, "gateway");
      auto d = aj.find("dhcp");
      // DHCP counts as on unless the file holds an explicit false.
      n.dhcp = d == aj.end() || !d->is_boolean() || d->get<bool>();
      auto strs = [&](const char* key, std::vector<std::string>& out) {
        auto it = aj.find(key);
        if (it == aj.end() || !it->is_array()) return;
        for (const auto& v : *it) {
          if (v.is_string()) out.push_back(v.get<std::string>());
        }
      };
      strs("addresses", n.addresses);
      strs("dhcpDns", n.dhcpDns);
      strs("staticDns", n.staticDns);
      p.adapters->push_back(std::move(n));
    }
  }
  if (auto sv = j.find("services"); sv != j.end() && !sv->is_null()) {
    if (!sv->is_array()) rd.bad("“services”应为数组");
    p.services.emplace();
    for (const auto& e : sv->is_array() ? *sv : json::array()) {
      if (!e.is_object()) {
        rd.bad("“services”的每一项应为 {\"name\": …, \"state\": …}");
        continue;
      }
      p.services->emplace_back(rd.str(e, "name"), rd.str(e, "state"));
    }
  }
  if (auto f = j.find("filter"); f != j.end() && !f->is_null()) {
    // For a value that is not an object, f->end() stands for "no such key", and ok starts false to
    // report it.
    auto fa = f->is_object() ? f->find("fanotify") : f->end();
    bool ok = f->is_object();
    if (ok && fa != f->end() && !fa->is_null()) {
      ok = fa->is_array();
      for (const auto& d : fa->is_array() ? *fa : json::array()) {
        if (d.is_string()) p.fanotifyFolders.push_back(d.get<std::string>());
        else ok = false;
      }
    }
    if (!ok) rd.bad("“filter”应为 {\"fanotify\": [Windows 文件夹, …]}");
  }
  // Relative to the profile's folder: without the key, a profile in /m keeps its state in
  // /m/state.
  p.stateDir = absHost(rd.str(j, "stateDir", "state"), folder);
  if (std::string rf = rd.str(j, "rebootFlag"); !rf.empty()) p.rebootFlag = absHost(rf, folder);
  p.exePath = rd.str(j, "exePath");
  // Needs p.mounts filled: the binary's host path is looked up among them, and stays "" when no
  // mount covers it.
  if (p.exePath.empty()) {
    if (std::string exe = ownExe(); !exe.empty()) p.exePath = windowsPathIn(p, exe).value_or("");
  }
  if (rd.err) return Fail(*rd.err);
  return p;
}

// Derived values are written out as resolved: GUIDs, serials, the SID and stateDir are then read
// back rather than derived again from the folder written to.
Status SaveProfile(const Profile& p, const std::string& folder) {
  json j = json::object();
  json mounts = json::object();
  for (const auto& m : p.mounts) {
    // A mount without flags or members takes the short form, a bare string; parseMount reads both.
    if (!m.ofItsDrive && m.members.empty() && !m.readOnly) {
      mounts[m.prefix] = m.host;
    } else {
      mounts[m.prefix] = {{"host", m.host}, {"ofItsDrive", m.ofItsDrive}, {"members", m.members}};
      if (m.readOnly) mounts[m.prefix]["readOnly"] = true;
    }
  }
  j["mounts"] = mounts;
  json drives = json::array();
  for (const auto& d : p.drives) {
    // A bare char would be stored as a number, and the loader expects a string here.
    drives.push_back({{"letter", std::string(1, d.letter)},
                      {"type", d.type},
                      {"volumeGuid", d.volumeGuid},
                      {"serial", d.serial},
                      {"label", d.label},
                      {"fileSystem", d.fileSystem}});
    // Unknown sizes are left out rather than written as 0, and come back as nullopt.
    if (d.totalBytes) drives.back()["totalBytes"] = *d.totalBytes;
    if (d.freeBytes) drives.back()["freeBytes"] = *d.freeBytes;
    if (!d.device.empty()) drives.back()["device"] = d.device;
  }
  j["drives"] = drives;
  json env = json::object();
  // JSON objects here sort their keys, so the order of the block is not kept.
  for (const auto& [k, v] : p.env) env[k] = v;
  j["env"] = env;
  j["userName"] = p.userName;
  j["userSid"] = p.userSid;
  j["computerName"] = p.computerName;
  j["elevated"] = p.elevated;
  // An empty exePath reads back like a missing one: the loader then tries its own binary's path.
  j["exePath"] = p.exePath;
  j["searchPath"] = p.searchPath;
  j["stateDir"] = p.stateDir;
  if (!p.rebootFlag.empty()) j["rebootFlag"] = p.rebootFlag;
  if (p.memory) {
    j["memory"] = {{"total", p.memory->total}, {"avail", p.memory->avail}, {"commitLimit", p.memory->commitLimit},
                   {"committed", p.memory->committed}};
  }
  if (p.adapters) {
    json as = json::array();
    for (const auto& a : *p.adapters) {
      as.push_back({{"guid", a.guid}, {"name", a.name}, {"addresses", a.addresses}, {"gateway", a.gateway},
                    {"dhcp", a.dhcp}, {"dhcpDns", a.dhcpDns}, {"staticDns", a.staticDns}});
    }
    j["adapters"] = as;
  }
  if (p.services) {
    json sv = json::array();
    for (const auto& [name, st] : *p.services) sv.push_back({{"name", name}, {"state", st}});
    j["services"] = sv;
  }
  if (!p.fanotifyFolders.empty()) j["filter"] = {{"fanotify", p.fanotifyFolders}};
  // Environment values may hold bytes that are not UTF-8, on which a strict dump throws. They are
  // written as the replacement character, so such a value does not return byte for byte.
  std::string body = j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  if (auto st = file::WriteAtomic(folder + "/machine.json", body, 0644); !st) {
    return Fail(st.error().Wrap("保存机器配置失败"));
  }
  return Ok();
}

}  // namespace veltrane::platform
