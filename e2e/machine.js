'use strict';
// A fake Windows machine for a suite's server, laid out beside its scratch home: drive folders,
// machine.json (passed as VELTRANE_MACHINE), the emulated registry hives and tools on the search
// path. A suite calls layMachine from its seed.
const fs = require('node:fs');
const path = require('node:path');
const { userEnv } = require('./pages');

const SID = 'S-1-5-21-1000-1000-1000-1001';

// A registry script's text from its bytes: UTF-16LE with a BOM, as the registry editor saves, or UTF-8.
function scriptText(bytes) {
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return bytes.subarray(2).toString('utf16le');
  return bytes.toString('utf8').replace(/^\uFEFF/, '');
}

// A script of keys, each [full key name, {value name: text or DWORD number}], escaped as the editor does.
function regScript(keys) {
  const q = (s) => '"' + String(s).replace(/[\\"]/g, (c) => '\\' + c) + '"';
  return 'Windows Registry Editor Version 5.00\r\n\r\n' + keys.map(([key, vals]) => `[${key}]\r\n` +
    Object.entries(vals).map(([k, v]) => q(k) + '=' +
      (typeof v === 'number' ? 'dword:' + v.toString(16).padStart(8, '0') : q(v)) + '\r\n').join('') + '\r\n').join('');
}

// winget's table: each column as wide as its widest cell and one blank, a rule under the header.
function wingetTable(header, rows, foot) {
  const w = header.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)) + 1);
  const line = (cells) => cells.map((c, i) => c.padEnd(w[i])).join('').trimEnd();
  return [line(header), '-'.repeat(w.reduce((a, b) => a + b, 0)), ...rows.map(line), ...(foot ? [foot] : [])].join('\r\n') + '\r\n';
}

// opts: drives (letters, default C and D), searchPath (Windows folders), env (more Windows variables).
function layMachine(home, env, opts = {}) {
  const dir = path.join(path.dirname(home), 'machine');
  const letters = opts.drives || ['C', 'D'];
  const host = (win) => path.join(dir, win[0].toLowerCase(), ...win.slice(3).split('\\').filter(Boolean));
  const put = (win, data, mode) => {
    const p = host(win);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, data, mode ? { mode } : undefined);
  };
  const U = 'C:\\Users\\u';
  const winEnv = { ...userEnv(U), ...(opts.env || {}) };
  for (const l of letters) fs.mkdirSync(path.join(dir, l.toLowerCase()), { recursive: true });
  fs.mkdirSync(host(winEnv.TEMP), { recursive: true });
  fs.writeFileSync(path.join(dir, 'machine.json'), JSON.stringify({
    mounts: Object.fromEntries(letters.map((l) => [l + ':\\', l.toLowerCase()])),
    drives: letters.map((l) => ({ letter: l, type: 'fixed' })),
    env: winEnv, userName: 'u', userSid: SID, computerName: 'E2EPC', searchPath: opts.searchPath || [],
  }));
  env.VELTRANE_MACHINE = dir;
  const regDir = path.join(dir, 'state', 'registry');

  // Adds a script's keys to the hive files: HKEY_LOCAL_MACHINE to the machine's, HKEY_CURRENT_USER
  // (renamed HKEY_USERS\<sid>) and HKEY_USERS\<sid> to the user's.
  function addKeys(script) {
    const hives = { HKLM: [], ['HKU.' + SID]: [] };
    let into = null;
    for (const line of script.split(/\r?\n/)) {
      const m = /^\[(HKEY_LOCAL_MACHINE|HKEY_CURRENT_USER|HKEY_USERS\\[^\\\]]+)(.*)$/.exec(line);
      if (m) {
        into = m[1] === 'HKEY_LOCAL_MACHINE' ? hives.HKLM : hives['HKU.' + SID];
        into.push('', '[' + (m[1] === 'HKEY_CURRENT_USER' ? 'HKEY_USERS\\' + SID : m[1]) + m[2]);
      } else if (line.startsWith('[')) {
        throw new Error('no hive for ' + line);
      } else if (into && line.trim()) {
        into.push(line);
      }
    }
    fs.mkdirSync(regDir, { recursive: true });
    for (const [base, lines] of Object.entries(hives)) {
      if (!lines.length) continue;
      const f = path.join(regDir, base + '.reg');
      const old = fs.existsSync(f) ? fs.readFileSync(f, 'utf8') : 'Windows Registry Editor Version 5.00\n';
      fs.writeFileSync(f, old + lines.join('\n') + '\n');
    }
  }

  return { dir, host, put, addKeys, sid: SID, user: U, env: winEnv };
}

module.exports = { layMachine, regScript, scriptText, wingetTable, SID };
