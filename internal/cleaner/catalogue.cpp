/*
 * Holds one constant table of clean targets and turns it into fresh Items whose paths are resolved
 * from the environment at the time of the call. rows() owns the table, expandRowPath resolves a
 * leading %NAME%, and groupLabelOf supplies the captions. systemCaches walks the same table a
 * second time and picks out the paths that lie under Windows or ProgramData. heavyRows is a
 * separate list that carries advice for the user. No folder is listed or measured here, so
 * wildcards stay in the paths and sizes stay 0 until other code fills them in.
 */
#include "internal/cleaner/catalogue.h"

#include <cmath>

#include "base/json_record.h"
#include "base/text.h"
#include "base/winpath.h"
#include "platform/machine.h"

namespace veltrane::cleaner {

// The order of this list is the order of the keys in the output, and the tests compare whole JSON
// strings, so moving a name breaks them. A bracketed entry changes how a field is written: def
// appears as "default", and lockHint disappears when it is empty. A field missing from the list,
// as paths is, does not reach the page.
VELTRANE_JSON(Item, key, label, group, groupLabel, level, note, (lockHint, ",omitempty"), (def, "default"), kind,
              (hit, "hitPaths"), sizeMB)
VELTRANE_JSON(Heavy, key, label, path, sizeMB, hint, how)

namespace {

// The views point at string literals, which live as long as the program, so a Row never dangles.
// Rows are filled by position: key, label, group, level, note, lockHint, def, kind, paths. Six of
// those are neighbouring strings, so two swapped values still compile and only show up as wrong
// data.
struct Row {
  std::string_view key, label, group, level, note, lockHint;
  // A row that is true here has the level "safe". The reverse does not hold: docache is "safe" but
  // starts unselected, which is why the tests count 37 safe rows and 36 defaults.
  bool def;
  // "recyclebin" goes with an empty path list, while "dir" and "file" rows need at least one path;
  // the table test checks both directions.
  std::string_view kind;
  std::vector<std::string_view> paths;  // "%NAME%\rest", "%NAME%" alone, or a fixed path
};

// Built once, on the first call, and read-only afterwards, so the reference can be shared freely.
// The row order is the order buildItems returns, and tests rely on it by position. A * in a path
// is kept as a pattern for later matching. Adding or removing a row also means updating the counts
// in the table test. Paths are raw literals with single backslashes, while the notes are ordinary
// literals and must double theirs.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
    {"usertemp", "用户临时文件", "system", "safe", "程序运行留下的临时文件，可安全删除", "", true, "dir", {R"(%TEMP%)"}},
    {"wintemp", "系统临时文件", "system", "safe", "系统级临时文件，被占用的会自动跳过", "", true, "dir", {R"(C:\Windows\Temp)"}},
    {"sddownload", "Windows 更新下载缓存", "system", "safe", "已安装补丁的安装包残留，删掉不影响已装更新", "", true, "dir", {R"(C:\Windows\SoftwareDistribution\Download)"}},
    {"wer", "错误报告存档 (WER)", "system", "safe", "程序崩溃报告，排查完就没用了", "", true, "dir", {R"(%ProgramData%\Microsoft\Windows\WER)"}},
    {"crashdumps", "应用崩溃转储", "system", "safe", "程序崩溃时的内存快照，可删", "", true, "dir", {R"(%LOCALAPPDATA%\CrashDumps)"}},
    {"inetcache", "IE/系统网络缓存", "system", "safe", "系统组件的下载缓存，会自动重建", "", true, "dir", {R"(%LOCALAPPDATA%\Microsoft\Windows\INetCache)"}},
    {"thumbcache", "缩略图缓存", "system", "safe", "图片缩略图数据库，重建后会慢一点，被资源管理器占用会跳过", "资源管理器正在用，删不掉的会跳过", true, "file", {R"(%LOCALAPPDATA%\Microsoft\Windows\Explorer\thumbcache_*.db)"}},
    {"d3d", "DirectX 着色器缓存", "system", "safe", "着色器缓存，游戏/程序会自己重建", "", true, "dir", {R"(%LOCALAPPDATA%\D3DSCache)"}},
    {"winlogs", "系统日志", "system", "caution", "系统组件的日志，排查故障时有用；确定不需要再清", "", false, "dir", {R"(C:\Windows\Logs)"}},
    {"minidump", "蓝屏小转储", "system", "caution", "蓝屏时的内存转储，排蓝屏问题要留", "", false, "dir", {R"(C:\Windows\Minidump)"}},
    {"memorydmp", "完整内存转储", "system", "caution", "上一次蓝屏的完整内存镜像，通常几个 GB", "", false, "file", {R"(C:\Windows\MEMORY.DMP)"}},
    {"prefetch", "预读文件 (Prefetch)", "system", "caution", "程序启动预读记录，清掉后头几天开机略慢", "", false, "dir", {R"(C:\Windows\Prefetch)"}},
    {"iconcache", "图标缓存", "system", "safe", "文件夹/程序图标数据库，重建后首次打开略慢，被资源管理器占用会跳过", "资源管理器正在用，删不掉的会跳过", true, "file", {R"(%LOCALAPPDATA%\Microsoft\Windows\Explorer\iconcache_*.db)"}},
    {"nvidia-cache", "显卡着色器缓存 (NVIDIA)", "system", "safe", "游戏与程序的着色器预编译缓存，驱动会自己重建；玩游戏多的机器常有几个 GB", "", true, "dir", {R"(%LOCALAPPDATA%\NVIDIA\DXCache)", R"(%LOCALAPPDATA%\NVIDIA\GLCache)", R"(%LOCALAPPDATA%\NVIDIA Corporation\NV_Cache)"}},
    {"amd-cache", "显卡着色器缓存 (AMD)", "system", "safe", "AMD 驱动的着色器缓存，可重建", "", true, "dir", {R"(%LOCALAPPDATA%\AMD\DxCache)", R"(%LOCALAPPDATA%\AMD\GLCache)", R"(%LOCALAPPDATA%\AMD\DxcCache)"}},
    {"docache", "Windows 更新分发缓存", "system", "safe", "局域网/互联网分发的更新碎片，删掉不影响已装更新，需要管理员权限", "分发服务正在用，需管理员身份运行", false, "dir", {R"(C:\Windows\ServiceProfiles\NetworkService\AppData\Local\Microsoft\Windows\DeliveryOptimization\Cache)"}},
    {"recyclebin", "回收站", "system", "caution", "清空所有盘的回收站，文件无法找回，确认里面没有要留的再清", "", false, "recyclebin", {}},
    {"fontcache", "字体缓存", "system", "caution", "字体数据库，系统会重建；被 FontCache 服务占用的文件会自动跳过，不强停服务", "", false, "dir", {R"(%WINDIR%\ServiceProfiles\LocalService\AppData\Local\FontCache)"}},
    {"defender-history", "Defender 扫描历史", "system", "caution", "清的是检测历史记录，不是病毒库；被防护进程占用会跳过", "", false, "dir", {R"(%ProgramData%\Microsoft\Windows Defender\Scans\History)"}},
    {"lark-sw", "飞书 Service Worker 缓存", "app", "safe", "飞书内置浏览器的离线网页缓存，清掉只是首次打开慢一点", "建议先退出飞书，否则正在用的文件删不掉", true, "dir", {R"(%APPDATA%\LarkShell\aha\users\*\profile_explorer\Service Worker)"}},
    {"lark-codecache", "飞书代码缓存", "app", "safe", "编译好的 JS 缓存，会自动重建", "建议先退出飞书", true, "dir", {R"(%APPDATA%\LarkShell\aha\users\*\profile_explorer\Code Cache)", R"(%APPDATA%\LarkShell\aha\users\*\profile_main\Code Cache)"}},
    {"lark-cache", "飞书页面缓存", "app", "safe", "图片/网页缓存，不动登录态和聊天记录", "建议先退出飞书", true, "dir", {R"(%APPDATA%\LarkShell\aha\users\*\profile_explorer\Cache)", R"(%APPDATA%\LarkShell\aha\users\*\profile_main\Cache)"}},
    {"lark-log", "飞书运行日志", "app", "safe", "飞书自己的运行日志，不用于排查时可直接清", "", true, "dir", {R"(%APPDATA%\LarkShell\sdk_storage\log)"}},
    {"edge-cache", "Edge 浏览器缓存", "app", "safe", "网页缓存和渲染缓存，不动 Cookie 和登录态", "建议先关闭 Edge", true, "dir", {R"(%LOCALAPPDATA%\Microsoft\Edge\User Data\*\Cache)", R"(%LOCALAPPDATA%\Microsoft\Edge\User Data\*\Code Cache)", R"(%LOCALAPPDATA%\Microsoft\Edge\User Data\*\Service Worker)", R"(%LOCALAPPDATA%\Microsoft\Edge\User Data\*\GPUCache)", R"(%LOCALAPPDATA%\Microsoft\Edge\User Data\*\DawnCache)", R"(%LOCALAPPDATA%\Microsoft\Edge\User Data\*\GrShaderCache)"}},
    {"chrome-cache", "Chrome/Chromium 缓存", "app", "safe", "网页缓存，不动 Cookie 和登录态", "建议先关闭 Chrome", true, "dir", {R"(%LOCALAPPDATA%\Google\Chrome\User Data\*\Cache)", R"(%LOCALAPPDATA%\Google\Chrome\User Data\*\Code Cache)", R"(%LOCALAPPDATA%\Google\Chrome\User Data\*\Service Worker)", R"(%LOCALAPPDATA%\Google\Chrome\User Data\*\GPUCache)"}},
    {"doubao-cache", "豆包客户端缓存", "app", "safe", "只清浏览器内核缓存，不动会话、技能和本地记忆", "建议先退出豆包客户端", true, "dir", {R"(%LOCALAPPDATA%\Doubao\User Data\gecko_cache)", R"(%LOCALAPPDATA%\Doubao\User Data\Default\Cache)", R"(%LOCALAPPDATA%\Doubao\User Data\Default\Code Cache)", R"(%LOCALAPPDATA%\Doubao\User Data\Default\GPUCache)", R"(%LOCALAPPDATA%\Doubao\User Data\Default\DawnCache)"}},
    {"wps-cache", "WPS 缓存", "app", "caution", "文档预览缓存，清掉后首次打开云文档会重新下载", "", false, "dir", {R"(%APPDATA%\kingsoft\office6\cache)", R"(%LOCALAPPDATA%\Kingsoft\WPS Office\*\cache)"}},
    {"qq-temp", "QQ 临时文件", "app", "safe", "QQ 预览与传输的临时文件；聊天记录在「文档」目录下的 Tencent Files，不在这里", "建议先退出 QQ", true, "dir", {R"(%APPDATA%\Tencent\QQ\Temp)", R"(%LOCALAPPDATA%\Tencent\QQ\Temp)"}},
    {"wxwork-cache", "企业微信缓存", "app", "safe", "企业微信内置浏览器的网页/代码缓存，不动聊天记录和登录态", "建议先退出企业微信", true, "dir", {R"(%APPDATA%\Tencent\WXWork\*\Cache)", R"(%APPDATA%\Tencent\WXWork\*\Code Cache)", R"(%APPDATA%\Tencent\WXWork\*\GPUCache)"}},
    {"dingtalk-cache", "钉钉缓存", "app", "caution", "钉钉的网页与图片缓存，不动聊天记录、文件和登录态", "建议先退出钉钉", false, "dir", {R"(%APPDATA%\DingTalk\cache)", R"(%LOCALAPPDATA%\DingTalk\cache)"}},
    {"firefox-cache", "Firefox 缓存", "app", "safe", "网页缓存，不动 Cookie、书签和登录态", "建议先关闭 Firefox", true, "dir", {R"(%LOCALAPPDATA%\Mozilla\Firefox\Profiles\*\cache2)", R"(%LOCALAPPDATA%\Mozilla\Firefox\Profiles\*\startupCache)"}},
    {"brave-cache", "Brave 浏览器缓存", "app", "safe", "网页缓存，不动 Cookie 和登录态", "建议先关闭 Brave", true, "dir", {R"(%LOCALAPPDATA%\BraveSoftware\Brave-Browser\User Data\*\Cache)", R"(%LOCALAPPDATA%\BraveSoftware\Brave-Browser\User Data\*\Code Cache)", R"(%LOCALAPPDATA%\BraveSoftware\Brave-Browser\User Data\*\GPUCache)"}},
    {"opera-cache", "Opera 浏览器缓存", "app", "safe", "网页缓存，不动 Cookie 和登录态", "建议先关闭 Opera", true, "dir", {R"(%APPDATA%\Opera Software\Opera Stable\Cache)", R"(%APPDATA%\Opera Software\Opera Stable\Code Cache)", R"(%APPDATA%\Opera Software\Opera Stable\GPUCache)"}},
    {"wechat-cache", "微信缓存", "app", "safe", "只清微信的图片/表情临时缓存；聊天记录（msg）、收到的文件（FileStorage\\File、attach）一律不碰", "建议先退出微信，正在用的缓存删不掉", true, "dir", {R"(%USERPROFILE%\Documents\WeChat Files\*\FileStorage\Cache)", R"(%USERPROFILE%\Documents\xwechat_files\*\cache)", R"(%USERPROFILE%\Documents\xwechat_files\*\temp)"}},
    {"douyin-cache", "抖音客户端缓存", "app", "caution", "只清内置浏览器的网页/渲染缓存，不碰下载的作品和本地草稿", "建议先退出抖音客户端", false, "dir", {R"(%APPDATA%\Douyin\Cache)", R"(%APPDATA%\Douyin\Code Cache)", R"(%APPDATA%\Douyin\GPUCache)", R"(%APPDATA%\Douyin\Temp)", R"(%LOCALAPPDATA%\Douyin\Cache)", R"(%LOCALAPPDATA%\Douyin\Code Cache)", R"(%LOCALAPPDATA%\Douyin\GPUCache)", R"(%LOCALAPPDATA%\Douyin\Temp)"}},
    {"sunlogin-log", "向日葵运行日志", "app", "caution", "远程控制的连接日志与缓存，不动机器码、账号和连接配置", "向日葵正在运行时日志删不掉，可先退出", false, "dir", {R"(%ProgramData%\Oray\SunLogin\SunLoginClient\log)", R"(%ProgramData%\Oray\SunLogin\log)", R"(%LOCALAPPDATA%\Oray\SunLogin\log)"}},
    {"qqlive-cache", "腾讯视频缓存", "media", "safe", "在线播放的缓冲与网页缓存，不动已下载的视频", "建议先退出腾讯视频", true, "dir", {R"(%APPDATA%\Tencent\QQLive\Cache)", R"(%LOCALAPPDATA%\Tencent\QQLive\Cache)", R"(%ProgramData%\Tencent\QQLive\Cache)"}},
    {"iqiyi-cache", "爱奇艺缓存", "media", "safe", "播放缓冲与临时文件，不动离线下载的影片", "建议先退出爱奇艺", true, "dir", {R"(%LOCALAPPDATA%\IQIYI\Cache)", R"(%APPDATA%\IQIYI\Cache)", R"(%LOCALAPPDATA%\IQIYI\Temp)"}},
    {"youku-cache", "优酷缓存", "media", "safe", "在线视频的播放缓存", "建议先退出优酷", true, "dir", {R"(%LOCALAPPDATA%\Youku\Cache)", R"(%APPDATA%\Youku\Cache)"}},
    {"bili-cache", "哔哩哔哩缓存", "media", "safe", "播放与封面缓存，不动已缓存的视频", "建议先退出哔哩哔哩", true, "dir", {R"(%LOCALAPPDATA%\bilibili\Cache)", R"(%APPDATA%\BilibiliDownload\cache)"}},
    {"netease-cache", "网易云音乐缓存", "media", "safe", "歌曲播放与封面缓存，不动下载的音乐和歌单", "建议先退出网易云音乐", true, "dir", {R"(%LOCALAPPDATA%\Netease\CloudMusic\Cache)", R"(%APPDATA%\Netease\CloudMusic\Cache)"}},
    {"qqmusic-cache", "QQ音乐缓存", "media", "safe", "播放缓冲与临时文件，不动下载的歌曲", "建议先退出QQ音乐", true, "dir", {R"(%LOCALAPPDATA%\Tencent\QQMusic\Cache)", R"(%LOCALAPPDATA%\Tencent\QQMusic\Temp)"}},
    {"epic-cache", "Epic 启动器缓存", "media", "safe", "启动器内置浏览器缓存（webcache 及版本号变体），可解决显示异常", "建议先退出 Epic 启动器", true, "dir", {R"(%LOCALAPPDATA%\EpicGamesLauncher\Saved\webcache*)"}},
    {"wegame-cache", "WeGame 缓存", "media", "safe", "商店页面与游戏下载缓存", "建议先退出 WeGame", true, "dir", {R"(%LOCALAPPDATA%\Tencent\WeGame\Cache)", R"(%APPDATA%\Tencent\WeGame\Cache)"}},
    {"steam-cache", "Steam 网页缓存", "media", "safe", "Steam 内置浏览器网页缓存，不动游戏文件和下载中的游戏", "建议先退出 Steam", true, "dir", {R"(%LOCALAPPDATA%\Steam\htmlcache)"}},
    {"xunlei-cache", "迅雷缓存", "media", "safe", "下载分片与播放缓冲，不动已下载完成的文件", "建议先退出迅雷", true, "dir", {R"(%LOCALAPPDATA%\Thunder Network\Thunder\Temp)", R"(%LOCALAPPDATA%\Thunder Network\Thunder\Cache)"}},
    {"baidunetdisk-cache", "百度网盘缓存", "media", "safe", "预览/下载分片与日志，不动网盘里的文件", "建议先退出百度网盘", true, "dir", {R"(%LOCALAPPDATA%\BaiduNetdisk\cache)", R"(%LOCALAPPDATA%\baidu\BaiduNetdisk\cache)", R"(%APPDATA%\BaiduNetdisk\temp)", R"(%APPDATA%\baidu\BaiduNetdisk\logs)"}},
    {"quark-cache", "夸克浏览器缓存", "media", "safe", "Chromium 内核网页与渲染缓存，不动 Cookie 和登录态", "建议先关闭夸克", true, "dir", {R"(%LOCALAPPDATA%\Quark\User Data\*\Cache)", R"(%LOCALAPPDATA%\Quark\User Data\*\Code Cache)", R"(%LOCALAPPDATA%\Quark\User Data\*\GPUCache)", R"(%LOCALAPPDATA%\Quark\User Data\*\Service Worker)"}},
    {"gradle", "Gradle 依赖缓存", "dev", "caution", "构建时会重新下载依赖，网速慢的话第一次构建会久一些", "", false, "dir", {R"(%USERPROFILE%\.gradle\caches)"}},
    {"pipcache", "pip 下载缓存", "dev", "caution", "pip 的 wheel 缓存，删掉后装包要重新下载", "", false, "dir", {R"(%LOCALAPPDATA%\pip\cache)"}},
    {"npmcache", "npm 缓存", "dev", "caution", "npm 的包缓存，删掉后 npm install 要重新下载", "", false, "dir", {R"(%LOCALAPPDATA%\npm-cache)"}},
    {"gocache", "Go 构建缓存", "dev", "caution", "go build 的中间产物缓存，删掉后第一次编译会慢", "", false, "dir", {R"(%LOCALAPPDATA%\go-build)", R"(E:\Dev\.gocache)"}},
    {"nuget", "NuGet 包缓存", "dev", "caution", ".NET 项目的包缓存，删掉后还原要重新下载", "", false, "dir", {R"(%USERPROFILE%\.nuget\packages)"}},
  };
  return table;
}

// "%NAME%\rest" is the variable joined with rest; "%NAME%" alone is the value as it is.
std::string expandRowPath(std::string_view p) {
  // Only a percent sign in first place starts a variable, so a fixed path such as C:\Windows\Temp
  // comes back unchanged. The length is tested first, which keeps p[0] from being read on an empty
  // view.
  if (p.size() < 2 || p[0] != '%') return std::string(p);
  // The search starts at 1 to step over the opening sign. For "%TEMP%" end is 5, so the name is
  // the 4 characters from index 1, "TEMP".
  size_t end = p.find('%', 1);
  // Without a closing sign there is no variable name, and the text is taken literally.
  if (end == std::string_view::npos) return std::string(p);
  std::string value = platform::Getenv(p.substr(1, end - 1));
  // An unset variable gives no path at all: "\rest" alone would be relative, or a path on C:.
  if (value.empty()) return {};
  std::string_view rest = p.substr(end + 1);
  if (rest.empty()) return value;
  while (!rest.empty() && winpath::IsSeparator(rest.front())) rest.remove_prefix(1);
  // rest has lost its leading separators by now, so Join receives a relative part. With
  // LOCALAPPDATA set to C:\L\, "%LOCALAPPDATA%\CrashDumps" leaves "CrashDumps" and becomes
  // C:\L\CrashDumps.
  return winpath::Join(value, rest);
}

}  // namespace

// The returned view refers to a literal, so a caller may keep it. A new group used in the table
// needs a line here as well: without it the items are still built, but with a blank caption and no
// error.
std::string_view groupLabelOf(std::string_view group) {
  if (group == "system") return "系统垃圾";
  if (group == "app") return "应用缓存";
  if (group == "media") return "影音与下载";
  if (group == "dev") return "开发缓存";
  return "";
}

// Copies each row, in table order, into an Item that owns its strings, so a caller can change or
// move from the result without touching the table. hit and sizeMB keep their defaults for a later
// measurement.
std::vector<Item> buildItems() {
  std::vector<Item> out;
  out.reserve(rows().size());
  for (const Row& r : rows()) {
    Item it;
    it.key = r.key;
    it.label = r.label;
    it.group = r.group;
    it.groupLabel = groupLabelOf(r.group);
    it.level = r.level;
    it.note = r.note;
    it.lockHint = r.lockHint;
    it.def = r.def;
    it.kind = r.kind;
    for (std::string_view p : r.paths) {
      // A path whose variable is unset is dropped, but its Item stays, so the number and positions
      // of the items do not depend on the environment. Without LOCALAPPDATA, gocache keeps just
      // E:\Dev\.gocache; without ProgramData, wer is left with no paths at all.
      if (std::string e = expandRowPath(p); !e.empty()) it.paths.push_back(std::move(e));
    }
    out.push_back(std::move(it));
  }
  return out;
}

// Works out two forms of each path: def, where Windows would keep it by default, and e, where the
// environment puts it now. Only paths on which both agree are returned. Rows with fixed paths
// under C:\Windows agree trivially, as both forms are the same text.
std::vector<std::string> systemCaches() {
  std::vector<std::string> out;
  for (const Row& r : rows()) {
    if (r.key == "usertemp") continue;
    for (std::string_view p : r.paths) {
      // Named under Windows or ProgramData; through a variable only while it says what Windows
      // says, so a misset variable cannot carry the exception elsewhere.
      std::string def(p);
      for (auto [var, place] : {std::pair{"%WINDIR%", R"(C:\Windows)"}, {"%SystemRoot%", R"(C:\Windows)"},
                                {"%ProgramData%", R"(C:\ProgramData)"}}) {
        // Replaces the variable, in any letter case, by its standard folder:
        // "%ProgramData%\Microsoft\Windows\WER" turns into C:\ProgramData\Microsoft\Windows\WER.
        // Once replaced, def starts with C: and the remaining pairs no longer match it.
        if (text::HasPrefixFold(def, var)) def = place + def.substr(std::string_view(var).size());
      }
      // The closing backslash in each prefix keeps out sibling folders whose names merely begin
      // with Windows or ProgramData. Paths through other variables, such as %LOCALAPPDATA%, still
      // start with a percent sign here and fall out too.
      if (!text::HasPrefixFold(def, R"(C:\Windows\)") && !text::HasPrefixFold(def, R"(C:\ProgramData\)")) continue;
      std::string e = expandRowPath(p);
      // If WINDIR were D:\Win, the fontcache path would expand below D:\Win while def says
      // C:\Windows, and it would be left out. Both sides are cleaned and compared without case, so
      // a different spelling of the same path still counts. The spelling from the environment is
      // the one returned.
      if (!e.empty() && winpath::EqualFold(winpath::Clean(e), winpath::Clean(def))) out.push_back(std::move(e));
    }
  }
  return out;
}

// Filled by position as key, label, path, sizeMB, hint, how. The 0 is a placeholder for the
// measured size. The paths are fixed on drive C: and do not pass through expandRowPath, and how is
// text for the user to follow, not something run from here.
std::vector<Heavy> heavyRows() {
  return {
      {"hiberfil", "休眠文件", R"(C:\hiberfil.sys)", 0, "内存的 40%–100%，关了休眠才能删",
       "管理员运行 powercfg /h off（会一并关闭快速启动）"},
      {"windowsold", "旧系统备份", R"(C:\Windows.old)", 0, "系统升级留下的上一版，回退期限过了就没用",
       "设置 → 系统 → 存储 → 临时文件 → 以前的 Windows 安装"},
      {"eventlog", "事件日志", R"(C:\Windows\System32\winevt\Logs)", 0, "系统和应用的运行日志，排故障时才有用",
       "wevtutil cl System 与 wevtutil cl Application（需管理员）"},
  };
}

// These four helpers read their variable on each call and keep nothing, so two calls can differ if
// the environment changed between them. rel goes to Join as given; the stripping of leading
// separators that expandRowPath does is not repeated here.
std::string home(std::string_view rel) { return winpath::Join(platform::Getenv("USERPROFILE"), rel); }
std::string local(std::string_view rel) { return winpath::Join(platform::Getenv("LOCALAPPDATA"), rel); }
std::string roaming(std::string_view rel) { return winpath::Join(platform::Getenv("APPDATA"), rel); }
std::string progData(std::string_view rel) { return winpath::Join(platform::Getenv("ProgramData"), rel); }

double toMB(int64_t bytes) {
  // Scales to tenths, adds a half and floors, then scales back. 52429 bytes give 0.50001 tenths,
  // plus 0.5 is just over 1, so the result is 0.1; 52428 bytes give 0.49999 tenths, stay below 1
  // and become 0. Both operands are converted to double first, since an integer division would
  // lose the fraction before the rounding.
  return std::floor(static_cast<double>(bytes) / static_cast<double>(kMiB) * 10 + 0.5) / 10;
}

}  // namespace veltrane::cleaner
