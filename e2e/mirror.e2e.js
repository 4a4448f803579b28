'use strict';
// The "开发环境" block against one loopback fake of every runtime source, on a fake machine whose
// runtimes are shell scripts on its Windows search path; its msiexec.exe records its arguments and
// "installs" by making node.exe answer the new version.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { waitDialog, dlgText } = require('./pages');

const MSI = Buffer.alloc(300000, 3);
const NODE_INDEX = [
  { version: 'v23.1.0', lts: false, files: ['win-x64-msi'] },
  { version: 'v20.12.0', lts: 'Iron', files: ['win-x64-msi'] },
];
const GO_LIST = [{ version: 'go1.22.10', stable: true, files: [{ filename: 'go1.22.10.windows-amd64.msi', os: 'windows',
  arch: 'amd64', kind: 'installer', sha256: 'ab', size: 68367565 }] }];

let machine = '';
const host = (win) => path.join(machine, 'c', ...win.replace(/^C:\\/, '').split('\\'));
const NODE = 'C:\\Program Files\\nodejs\\node.exe';
const GO = 'C:\\Program Files\\Go\\bin\\go.exe';
const PY = 'C:\\Windows\\System32\\python.exe';
const MSIEXEC = 'C:\\Windows\\System32\\msiexec.exe';

function tool(win, body) {
  fs.mkdirSync(path.dirname(host(win)), { recursive: true });
  fs.writeFileSync(host(win), '#!/bin/sh\n' + body + '\n', { mode: 0o755 });
}
function nodeAnswers(v) { tool(NODE, 'echo ' + v); }

async function openBlock(page) {
  await page.click('.tab[data-tab="settings"]');
  await page.$eval('#advBlock', (d) => { d.open = true; });
}
const rows = (page) => page.$$eval('#mirList .mir-item', (els) => els.map((e) => ({
  id: e.dataset.id, text: e.querySelector('div').textContent,
  button: e.querySelector('button').textContent, disabled: e.querySelector('button').disabled,
})));

module.exports = {
  seed(home, env) {
    machine = path.join(path.dirname(home), 'machine');
    const U = 'C:\\Users\\u';
    const e = { USERPROFILE: U, LOCALAPPDATA: U + '\\AppData\\Local', TEMP: U + '\\AppData\\Local\\Temp',
      VELTRANE_HOME: U + '\\AppData\\Local\\Veltrane', SystemRoot: 'C:\\Windows', ProgramFiles: 'C:\\Program Files' };
    fs.mkdirSync(host(U + '\\AppData\\Local\\Temp'), { recursive: true });
    fs.writeFileSync(path.join(machine, 'machine.json'), JSON.stringify({ mounts: { 'C:\\': 'c' }, env: e, userName: 'u',
      computerName: 'E2EPC', searchPath: ['C:\\Windows\\System32'] }));
    env.VELTRANE_MACHINE = machine;
  },
  fakes: {
    mirror: (r) => {
      if (r.path === '/nodejs/index.json') return { json: NODE_INDEX };
      if (r.path === '/nodejs/v20.12.0/node-v20.12.0-x64.msi') return { body: MSI };
      if (r.path === '/dist/v20.12.0/SHASUMS256.txt') {
        return { body: crypto.createHash('sha256').update(MSI).digest('hex') + '  node-v20.12.0-x64.msi\n' };
      }
      if (r.path === '/dl/' && r.query.get('mode') === 'json') return { json: GO_LIST };
      return { status: 404, body: 'no' };
    },
  },
  beforeEach() {
    nodeAnswers('v20.11.0');
    tool(GO, 'echo go version go1.22.10 windows/amd64');
    tool(PY, 'echo Python 3.12.1');
    tool(MSIEXEC, `printf '%s\\n' "$*" >>"${path.join(machine, 'msiexec.log')}"\n` +
      `printf '#!/bin/sh\\necho v20.12.0\\n' >"${host(NODE)}"`);
  },
  tests: [
    ['hidden while no runtime is installed', async (t) => {
      const { page } = t;
      for (const w of [NODE, GO, PY]) fs.rmSync(host(w));
      await openBlock(page);
      await page.waitForFunction(() => !document.querySelector('#mirList').textContent.includes('读取本机开发环境'));
      t.check(await page.isHidden('#mirPanel'), 'block hidden');
      t.eq(await page.textContent('#mirList'), '', 'list emptied');
    }],
    ['rows for each installed runtime', async (t) => {
      const { page } = t;
      await openBlock(page);
      await page.waitForSelector('#mirList .mir-item');
      t.check(await page.isVisible('#mirPanel'), 'block shown');
      t.eq(await rows(page), [
        { id: 'node', text: 'Node.js v20.12.0本机 v20.11.0 → 华为云', button: '直链安装', disabled: false },
        { id: 'go', text: 'Go v1.22.10本机 v1.22.10 → 官方中国站 · 65.2 MB', button: '已是最新', disabled: true },
        { id: 'python', text: 'Python解析失败：Python 镜像里没找到 amd64 安装包', button: '不可用', disabled: true },
      ], 'rows');
    }],
    ['confirm, progress, done and a reload', async (t) => {
      const { page } = t;
      await openBlock(page);
      await page.click('#mirList button[data-mir="node"]');
      await waitDialog(page, '用官方源直装 Node.js');
      t.check((await dlgText(page)).includes('这是系统级安装'), 'confirm hint');
      await page.click('#dlgOk');
      await page.waitForSelector('#mirProg:not(.hidden)');
      await waitDialog(page, '装好了');
      t.check((await dlgText(page)).startsWith('node 20.12.0 已从 华为云 装完。'), 'done text: ' + await dlgText(page));
      t.eq(await page.textContent('#mirStage'), '完成', 'stage');
      t.eq(await page.textContent('#mirPct'), '100%', 'percent');
      t.eq(await page.$eval('#mirBar', (b) => b.style.width), '100%', 'bar');
      await page.waitForFunction(() => {
        const b = document.querySelector('#mirList .mir-item[data-id="node"] button');
        return b && b.textContent === '已是最新';
      });
      t.eq(fs.readFileSync(path.join(machine, 'msiexec.log'), 'utf8').trim(),
        '/i C:\\Users\\u\\AppData\\Local\\Veltrane\\downloads\\node-v20.12.0-x64.msi /qn /norestart', 'msiexec argv');
      t.check(t.fakes.mirror.requests.some((r) => r.path === '/dist/v20.12.0/SHASUMS256.txt'), 'official checksum list read');
    }],
    ['a start the server refuses', async (t) => {
      const { page } = t;
      await openBlock(page);
      await page.evaluate(async () => (await import('/mirror.js')).startMirror('ruby'));
      await waitDialog(page, '没能开始');
      t.eq(await dlgText(page), '不支持直装的包: ruby', 'refusal');
    }],
  ],
};
