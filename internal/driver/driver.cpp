/*
 * Runs a PowerShell script that lists present devices with their drivers, and writes that list to
 * the desktop as an HTML page. List hands the script's output, the run's error and the current
 * time to parseList, which decides what counts as a failure. ExportReport calls List, renders the
 * page, picks a free name and writes it, and turns a failure at either end into a note.
 */
#include "internal/driver/driver.h"

#include "base/clock.h"
#include "base/num.h"
#include "base/winpath.h"
#include "internal/executil/executil.h"
#include "platform/exec.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace veltrane::driver {

namespace {

// Two queries joined on DeviceID: driver details go into a table first, then each present device
// of a listed class looks itself up there. A device with no entry still gets a row, with empty
// driver fields and signed false.
constexpr std::string_view kListScript =
    "$ErrorActionPreference='SilentlyContinue'\n"
    "$cls=@('DISPLAY','NET','MEDIA','SYSTEM','HIDCLASS','USB','SCSIADAPTER','BLUETOOTH','PRINTER','MODEM',"
    "'SMARTCARDREADER','BATTERY','KEYBOARD','MOUSE','MONITOR','VOLUME','SECURITYDEVICES','CAMERA','IMAGE','FIRMWARE')\n"
    "$sd=@{}\n"
    "foreach($d in Get-CimInstance Win32_PnPSignedDriver){ if($d.DeviceID){\n"
    "  $dt=''; try { if($d.DriverDate){ $dt=([datetime]$d.DriverDate).ToString('yyyy-MM-dd') } } catch {}\n"
    "  $sd[$d.DeviceID]=@{v=\"$($d.DriverVersion)\";d=$dt;p=\"$($d.DriverProviderName)\";"
    "s=(\"$($d.IsSigned)\" -eq 'True');i=\"$($d.InfName)\"} } }\n"
    "$items=@(foreach($e in Get-CimInstance Win32_PnPEntity -Filter 'Present=1'){ $c=\"$($e.PNPClass)\";\n"
    "  if($cls -contains $c.ToUpper()){ $r=$sd[$e.DeviceID]\n"
    "    [pscustomobject]@{name=\"$($e.Name)\";class=$c;status=\"$($e.Status)\";"
    "version=$(if($r){$r.v}else{''});date=$(if($r){$r.d}else{''});provider=$(if($r){$r.p}else{''});"
    "signed=$(if($r){[bool]$r.s}else{$false});inf=$(if($r){$r.i}else{''})} } })\n"
    "[pscustomobject]@{items=$items} | ConvertTo-Json -Depth 4 -Compress\n";

constexpr int kLastNumber = 49;

// A free name on the desktop; a lookup failure other than "missing" counts as taken.
std::string freeName(const std::string& dir, const std::string& base) {
  auto taken = [](const std::string& p) {
    auto st = platform::fs::Lstat(p);
    return st || st.error().code() != Errc::kNotFound;
  };
  std::string p = winpath::Join(dir, base + ".html");
  // With the plain name and (2) to (48) taken, p becomes (49) and n 50, which ends the loop. So
  // (49) is returned even when taken, and the write replaces it.
  for (int n = 2; taken(p) && n <= kLastNumber; n++) p = winpath::Join(dir, fmt::format("{} ({}).html", base, n));
  return p;
}

}  // namespace

Result<Report> List() {
  auto cmd = executil::PowerShell(kListScript);
  cmd.combineOutput = true;
  auto r = platform::exec::Run(cmd);
  std::optional<Error> err;
  std::string out;
  if (!r) {
    err = r.error();
  } else {
    out = std::move(r->out);
    // The output is kept on a non-zero exit, since parseList falls back on err just when it finds
    // no JSON object.
    if (r->exitCode != 0) err = Error(platform::exec::ExitText(*r));
  }
  return parseList(out, err, clock::Now());
}

ExportFile ExportReport() {
  ExportFile f;
  auto rep = List();
  if (!rep) {
    f.note = "读取驱动清单失败: " + rep.error().text();
    return f;
  }
  std::string page = reportHtml(*rep, platform::Getenv("COMPUTERNAME"));
  std::string dir = winpath::Join(platform::Getenv("USERPROFILE"), "Desktop");
  // The stamp stops at the minute, so a second export within it meets its own earlier file and
  // gets (2).
  std::string path = freeName(dir, "驱动清单-" + Format(clock::Now().Local(), "20060102-1504"));
  // Through a temp file and a rename: a link planted under the name is replaced, not followed.
  if (auto w = platform::fs::WriteFileAtomic(path, page, 0644); !w) {
    f.note = "写文件失败: " + w.error().text();
    return f;
  }
  // Filled in after the write has succeeded, so a failed export leaves path empty and ok false.
  f.path = path;
  f.count = rep->count;
  f.kb = num::Round1(static_cast<double>(page.size()) / 1024);
  f.ok = true;
  f.note = fmt::format("已导出 {} 项设备驱动清单，{:.1f} KB；重装系统后照型号去官网下驱动", f.count, f.kb);
  return f;
}

}  // namespace veltrane::driver
