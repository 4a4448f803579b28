// The toolbox hub: its cards, and a host for every tool page (a page script adds its own first).

import { icon } from './icons.js';
import { $, escapeHtml } from './common.js';

const TOOLS = [
  ['shred', 'trash', '文件粉碎', '多遍覆写后再删除，常规恢复工具捞不回来。'],
  ['recover', 'recycle', '文件恢复', '读回收站里的记录，按类型筛，把误删的文件还原回原来的位置。'],
  ['ctxmenu', 'menu', '右键菜单管理', '看见第三方塞进右键的扩展，一键禁用或恢复，注册表原项不动。'],
  ['dnspick', 'updown', 'DNS 优选', '直连测各公共 DNS 的真实解析耗时，选最快的写进网卡，随时切回自动。'],
  ['deskorg', 'grid', '桌面整理', '桌面散落的文件按类型归进「整理归档」，文件夹和系统文件一律不碰，随时撤销。'],
  ['netflow', 'activity', '网络流量', '网卡实时上下行 + 谁在联网、连到哪，两秒刷新一次。'],
  ['appmove', 'swap', '软件搬家', '把装在 C 盘的软件挪到大容量盘，原位留链接，程序照旧能用。'],
  ['health', 'pulse', '电脑体检', '启动项、服务、计划任务、hosts、外联连接一次查全，只读不改。'],
  ['repair', 'wrench', '系统修复', 'DNS / 图标 / 缩略图缓存秒级修复，深度走 SFC、DISM、磁盘检查。'],
  ['firstaid', 'aid', '系统急救箱', '磁盘、关键服务、DNS、代理、hosts、自启、蓝屏、待重启一次查，四项安全急救一键做。'],
  ['patch', 'package', '补丁更新', '读已装补丁与更新通道，能扫不能替你装，避免重启打断工作。'],
  ['hwdriver', 'chip', '驱动管理', '列显卡、网卡、声卡等关键设备的驱动版本与签名，能导出一份可存档的清单。'],
  ['startup', 'power', '启动项管理', '注册表、启动文件夹、计划任务三处自启一张表，禁用留备份，随时恢复。'],
  ['netdiag', 'globe', '网络诊断', '网卡、网关、公网、DNS、解析、后端六项并发，整轮不到 1 秒。'],
  ['filescan', 'filesearch', '大文件排查', '100 MB 以上大文件 + 逐字节复核的重复文件，只定位不删除。'],
  ['ports', 'hash', '端口占用', '看谁在监听哪个端口、对应哪个进程，排查「端口被占用」不用再开命令行。'],
  ['logs', 'log', '操作日志', '清理、扫描、隔离还原这些动作的时间线，只记做了什么，不记文件内容。'],
  ['popups', 'ban', '弹窗拦截', '枚举可见窗口按特征打分，只给可疑的窗口点 ×，不注入别人进程。'],
  ['radar', 'radar', '权限雷达', '开机自启、失效启动项、疑似推广弹窗收一张表，按风险排，能就地禁用/关闭。'],
  ['recent', 'history', '最近文档', '桌面、文档、下载里最近 60 天改过的文件，打开或定位，只读不搬。'],
  ['hardware', 'monitor', '硬件信息', 'CPU、主板、BIOS、内存、显卡、磁盘和系统版本，一眼看清这台机器。'],
];

// A tool page of its own, added by its script before the frame starts; the frame then makes no
// empty host for it.
export function addToolPage(key, html) {
  const s = document.createElement('section');
  s.className = 'page tool-sub';
  s.id = 'page-' + key;
  s.dataset.sub = key;
  s.dataset.empty = '0';
  s.innerHTML = html;
  document.getElementById('pages').appendChild(s);
}

export function buildToolbox() {
  $('#toolGrid').innerHTML = TOOLS.map(([key, glyph, title, desc]) =>
    '<button class="tool-card" data-tool="' + escapeHtml(key) + '"><span class="tc-icon">' + icon(glyph) +
    '</span><b>' + escapeHtml(title) + '</b><p>' + escapeHtml(desc) + '</p><span class="tc-go">进入 ›</span></button>').join('');
  // A tool whose page has not been written yet still gets a host, with the empty state.
  const pages = $('#pages');
  for (const [key, , title] of TOOLS) {
    if (document.getElementById('page-' + key)) continue;
    const s = document.createElement('section');
    s.className = 'page tool-sub';
    s.id = 'page-' + key;
    s.dataset.empty = '1';
    s.innerHTML = '<button class="btn ghost back" data-back>‹ 工具箱</button><div class="page-head"><h2>' +
      escapeHtml(title) + '</h2></div>';
    pages.appendChild(s);
  }
}
