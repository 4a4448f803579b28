// The built-in catalogue. The official pages are the vendors' own; the direct installers and their
// signers are build settings (see CMakeLists.txt), so a build for another market changes no code.
#include "base/json_record.h"
#include "internal/appstore/appstore.h"

namespace veltrane::appstore {

// This list decides what reaches JSON: SilentArgs, match and signer are left out, so the
// installer's switches, the match names and the expected signer stay out of a serialised row. A
// field added to App shows up there once it is named here as well.
VELTRANE_JSON(App, id, name, category, desc, tags, sizeHint, official, download, fileName)

namespace {

// Rows are filled by position in App's member order, so moving a string field in the struct would
// still compile and put texts in the wrong place. Ids must stay unique, since Find stops at the
// first match, and stable, since Icon uses the id as the cache key and SetOrigin as a path
// segment.
std::vector<App> builtIn() {
  // The last five places are download, fileName, SilentArgs, match and signer. The dingtalk row
  // ends in "", "", {}, {"钉钉", "dingtalk"}, "": no direct installer, hence no file name, switches
  // or signer, but still names to match.
  return {
      {"wechat", "微信", "沟通", "日常聊天、传文件，装完扫码登录即可", {"必装", "聊天"}, "约 270 MB",
       "https://pc.weixin.qq.com/", VELTRANE_STORE_WECHAT_URL, "WeChatSetup.exe", {"/S"}, {"微信", "wechat"},
       VELTRANE_STORE_WECHAT_SIGNER},
      {"chrome", "Google Chrome", "浏览器", "内核干净、扩展生态完整，开发调试也方便", {"浏览器"},
       "约 13 MB（联网安装）", "https://www.google.com/chrome/", VELTRANE_STORE_CHROME_URL, "chrome_installer.exe",
       {"/silent", "/install"}, {"google chrome", "chrome"}, VELTRANE_STORE_CHROME_SIGNER},
      {"firefox", "Firefox", "浏览器", "自带隐私保护，长期开着标签页也不吃太多内存", {"浏览器", "轻量"}, "约 80 MB",
       "https://www.mozilla.org/firefox/", VELTRANE_STORE_FIREFOX_URL, "FirefoxSetup.exe", {"/S"},
       {"firefox", "火狐"}, VELTRANE_STORE_FIREFOX_SIGNER},
      {"dingtalk", "钉钉", "办公", "考勤、审批、会议一体，公司用得多", {"办公"}, "官网安装包",
       "https://www.dingtalk.com/", "", "", {}, {"钉钉", "dingtalk"}, ""},
      {"feishu", "飞书", "办公", "文档、IM、日历协作，跨端同步比较顺", {"办公"}, "官网安装包",
       "https://www.feishu.cn/", "", "", {}, {"飞书", "feishu", "lark"}, ""},
      {"wps", "WPS Office", "办公", "文档表格演示三件套，兼容 Office 格式", {"办公"}, "官网安装包",
       "https://www.wps.cn/", "", "", {}, {"wps", "kingsoft"}, ""},
      {"vlc", "VLC 播放器", "影音", "几乎什么格式都能放，不装解码包", {"播放器"}, "官网安装包",
       "https://www.videolan.org/vlc/", "", "", {}, {"vlc"}, ""},
      {"potplayer", "PotPlayer", "影音", "轻量、启动快，字幕和倍速都齐", {"播放器"}, "官网安装包",
       "https://potplayer.daum.net/", "", "", {}, {"potplayer", "daum"}, ""},
      {"7zip", "7-Zip", "工具", "开源解压，右键菜单直接压 7z/zip", {"解压", "开源"}, "官网安装包",
       "https://www.7-zip.org/", "", "", {}, {"7-zip", "7zip"}, ""},
      {"notepadpp", "Notepad++", "工具", "改配置、看日志、临时写代码都顺手", {"编辑器"}, "官网安装包",
       "https://notepad-plus-plus.org/", "", "", {}, {"notepad++"}, ""},
      {"everything", "Everything", "工具", "按文件名秒搜整块硬盘，比系统搜索快一个量级", {"搜索", "轻量"}, "约 2 MB",
       "https://www.voidtools.com/", "", "", {}, {"everything"}, ""},
      {"snipaste", "Snipaste", "工具", "截图贴图二合一，写文档、发需求都用得上", {"截图"}, "官网安装包",
       "https://www.snipaste.com/", "", "", {}, {"snipaste"}, ""},
      {"todesk", "ToDesk", "远程", "远程控制另一台电脑，国内线路延迟低", {"远程"}, "约 150 MB",
       "https://www.todesk.com/", VELTRANE_STORE_TODESK_URL, "ToDesk_Setup.exe", {"/S"}, {"todesk"},
       VELTRANE_STORE_TODESK_SIGNER},
      {"teamviewer", "TeamViewer", "远程", "跨网段、跨系统远程，临时协助最省事", {"远程"}, "约 80 MB",
       "https://www.teamviewer.com/", VELTRANE_STORE_TEAMVIEWER_URL, "TeamViewer_Setup_x64.exe", {"/S"},
       {"teamviewer"}, VELTRANE_STORE_TEAMVIEWER_SIGNER},
      {"sunlogin", "向日葵", "远程", "国产远程控制，手机也能连电脑", {"远程"}, "官网安装包",
       "https://sunlogin.oray.com/", "", "", {}, {"向日葵", "sunlogin"}, ""},
      {"baidupan", "百度网盘", "存储", "大文件互传、资料备份，分享链接方便", {"网盘"}, "官网安装包",
       "https://pan.baidu.com/download", "", "", {}, {"百度网盘", "baidu"}, ""},
      {"postman", "Postman", "开发", "调接口、存用例、做 mock，后端联调常用", {"开发"}, "官网安装包",
       "https://www.postman.com/downloads/", VELTRANE_STORE_POSTMAN_URL, "Postman-win64-Setup.exe", {"/S"},
       {"postman"}, VELTRANE_STORE_POSTMAN_SIGNER},
      {"vscode", "Visual Studio Code", "开发", "写 Go、写前端都靠它，插件生态最大", {"开发"}, "官网安装包",
       "https://code.visualstudio.com/", "", "", {}, {"visual studio code", "vs code", "vscode"}, ""},
      {"git", "Git for Windows", "开发", "版本控制必备，自带 Git Bash", {"开发"}, "官网安装包",
       "https://git-scm.com/download/win", "", "", {}, {"git"}, ""},
      {"navicat", "Navicat", "开发", "连 MySQL 看数据，改表结构比命令行直观", {"开发", "数据库"}, "官网安装包",
       "https://www.navicat.com.cn/", "", "", {}, {"navicat"}, ""},
      {"obs", "OBS Studio", "影音", "录屏、直播推流，开源不要钱", {"录屏", "开源"}, "官网安装包",
       "https://obsproject.com/", "", "", {}, {"obs studio", "obs"}, ""},
      {"bandizip", "Bandizip", "工具", "解压速度快，预览压缩包不用先解", {"解压"}, "官网安装包",
       "https://www.bandisoft.com/bandizip/", "", "", {}, {"bandizip"}, ""},
  };
}

// Moved only by start-up (and tests) before any reader runs.
std::vector<App>& table() {
  // Built once, on the first call, and handed out by reference, so what SetOrigin changes is what
  // Catalog and Find see afterwards. The language guards the building against concurrent first
  // calls, not later writes.
  static std::vector<App> t = builtIn();
  return t;
}

}  // namespace

const std::vector<App>& Catalog() { return table(); }

// Compares whole ids byte for byte, so "Chrome" does not find "chrome". The row comes back as a
// copy, including the fields kept out of JSON, and an unknown id gives nullopt, which Icon reports
// as kNotFound.
std::optional<App> Find(std::string_view id) {
  for (const App& a : Catalog())
    if (a.id == id) return a;
  return std::nullopt;
}

// The origin must come without a trailing slash, as one is added here. Addresses are rebuilt from
// origin, id and fileName, so a second call replaces the first instead of stacking on it.
void SetOrigin(std::string_view origin) {
  for (App& a : table()) {
    a.official = std::string(origin) + "/" + a.id + "/";
    if (!a.download.empty()) a.download = a.official + a.fileName;
  }
}

}  // namespace veltrane::appstore
