// The skin editor: background mode, colours, the layers' transparency, the accent and dark mode;
// applied at once, saved to the server, the background image uploaded beside it.

import { $, amPost, api, escapeHtml } from './common.js';
import { dialog } from './dialog.js';

export const SKIN_DEFAULTS = {
  mode: 'default', color: '#f5f7fb', from: '#eaf1ff', to: '#f7f9fd', opacity: 0.9, blur: 0, dim: 0.15,
  cardAlpha: 0.86, heroFade: 0.22, dialogAlpha: 0.94, topbarAlpha: 0.72, accent: '#2f6feb', dark: false,
};
const SKIN_KEYS = Object.keys(SKIN_DEFAULTS);
const SKIN_MAX_IMAGE = 12 * 1024 * 1024;
const SKIN_MODES = [['default', '默认'], ['color', '纯色'], ['gradient', '渐变'], ['image', '图片']];
const SKIN_SWATCHES = [['#2f6feb', 'Qarvel蓝'], ['#0ea5e9', '天青'], ['#10b981', '青绿'], ['#f59e0b', '琥珀'],
  ['#ef4444', '朱红'], ['#64748b', '石墨']];
// Range controls: [id, key, label, min %, max %, unit]; blur is in pixels, the rest in percent.
const SKIN_RANGES = [
  ['skinOpacity', 'opacity', '不透明度', 15, 100, '%'], ['skinBlur', 'blur', '背景模糊', 0, 24, 'px'],
  ['skinDim', 'dim', '背景压暗', 0, 60, '%'], ['skinCard', 'cardAlpha', '卡片不透明度', 40, 100, '%'],
  ['skinHero', 'heroFade', '首页大卡再透', 0, 100, '%'], ['skinDialog', 'dialogAlpha', '弹窗不透明度', 70, 100, '%'],
  ['skinTopbar', 'topbarAlpha', '顶栏与导航', 50, 100, '%'],
];
export const skinEdit = {
  cur: Object.assign({ hasImage: false }, SKIN_DEFAULTS),
  imageHint: '',
};

function hexRgb(hex) {
  let h = String(hex || '').replace(/^#/, '');
  if (/^[0-9a-fA-F]{3}$/.test(h)) h = h.split('').map((d) => d + d).join('');
  if (!/^[0-9a-fA-F]{6}$/.test(h)) return [47, 111, 235];
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16));
}

// A missing value takes its default; a present one is limited to its range.
function limitNum(v, lo, hi, dflt) {
  const n = Number(v);
  if (v === undefined || v === null || v === '' || Number.isNaN(n)) return dflt;
  return Math.min(hi, Math.max(lo, n));
}

export function applySkin(c) {
  const body = document.body;
  const st = body.style;  // on the body, so the skin also wins over the dark set of the sheet
  body.classList.toggle('dark', !!c.dark);
  st.setProperty('--accent', c.accent);
  st.setProperty('--accent-soft', 'rgba(' + hexRgb(c.accent).join(',') + ',0.13)');
  const base = c.dark ? '24,31,42' : '255,255,255';
  const ca = Number(c.cardAlpha);
  c.cardAlpha = !ca || Number.isNaN(ca) ? 0.86 : Math.min(1, Math.max(0.4, ca));
  c.heroFade = limitNum(c.heroFade, 0, 1, 0.22);
  c.dialogAlpha = limitNum(c.dialogAlpha, 0.7, 1, 0.94);
  c.topbarAlpha = limitNum(c.topbarAlpha, 0.5, 1, 0.72);
  const rgba = (a) => 'rgba(' + base + ',' + a + ')';
  st.setProperty('--card-bg', rgba(c.cardAlpha));
  st.setProperty('--hero-bg', rgba((c.cardAlpha * (1 - c.heroFade)).toFixed(3)));
  st.setProperty('--hero-blur', Math.round(24 * (1 - c.heroFade)) + 'px');
  body.classList.toggle('hero-clear', c.heroFade >= 0.92);
  st.setProperty('--drawer-bg', rgba(c.dialogAlpha));
  st.setProperty('--topbar-bg', rgba(c.topbarAlpha));
  st.setProperty('--bg-dim', String(c.dim));

  const layer = $('#bgLayer');
  body.classList.toggle('bg-plain', !(c.mode === 'gradient' || (c.mode === 'image' && c.hasImage)));
  const bg = c.dark ? '#0e131a' : '#f5f7fb';
  st.setProperty('--bg', bg);
  layer.style.backgroundColor = bg;
  layer.style.backgroundImage = 'none';
  layer.style.filter = 'none';
  layer.style.opacity = '1';
  if (c.mode === 'color') {
    layer.style.backgroundColor = c.color;
    st.setProperty('--bg', c.color);
  } else if (c.mode === 'gradient') {
    layer.style.backgroundImage = 'linear-gradient(135deg, ' + c.from + ' 0%, ' + c.to + ' 100%)';
  } else if (c.mode === 'image' && c.hasImage) {
    layer.style.backgroundImage = 'url("/api/skin/image?v=' + Date.now() + '")';
    layer.style.opacity = String(c.opacity);
    if (c.blur > 0) layer.style.filter = 'blur(' + c.blur + 'px)';
  }
}

function skinRangeHtml([id, , label, min, max]) {
  return '<label class="skin-range"><span>' + escapeHtml(label) + ' <em id="' + id + 'Val"></em></span>' +
    '<input type="range" id="' + id + '" min="' + min + '" max="' + max + '" step="1"></label>';
}

function buildSkinPane() {
  const host = $('#skinHost');
  if (!host || host.dataset.built) return;
  host.dataset.built = '1';
  const ranges = Object.fromEntries(SKIN_RANGES.map((r) => [r[0], skinRangeHtml(r)]));
  host.innerHTML =
    '<p class="hint">改了马上生效，保存后长期记住</p>' +
    '<div class="skin-chips" id="skinModes">' + SKIN_MODES.map(([m, label]) =>
      '<button class="chip" data-mode="' + m + '">' + escapeHtml(label) + '</button>').join('') + '</div>' +
    '<div class="skin-panel" id="skinColorPanel"><label>底色 <input type="color" id="skinColor"></label></div>' +
    '<div class="skin-panel" id="skinGradPanel"><label>起始色 <input type="color" id="skinFrom"></label>' +
      '<label>结束色 <input type="color" id="skinTo"></label></div>' +
    '<div class="skin-panel" id="skinImagePanel"><div class="skin-pick">' +
      '<button class="btn" id="skinPick">选择图片</button><button class="btn ghost" id="skinClear">清除</button>' +
      '<span class="hint" id="skinImgHint"></span>' +
      '<input type="file" id="skinFile" class="hidden" accept="image/png,image/jpeg,image/webp,image/bmp"></div>' +
      ranges.skinOpacity + ranges.skinBlur + '</div>' +
    '<h4>全局微调</h4>' + ranges.skinDim + ranges.skinCard +
    '<h4>分层微调</h4>' + ranges.skinHero + ranges.skinDialog + ranges.skinTopbar +
    '<h4>主色</h4><div class="skin-swatches" id="skinSwatches">' + SKIN_SWATCHES.map(([c, name]) =>
      '<button class="swatch" data-color="' + c + '" title="' + escapeHtml(name) + '" style="background:' + c +
      '"></button>').join('') + '<input type="color" id="skinAccent" title="自定义"></div>' +
    '<div class="row"><b>暗色模式</b><button class="switch" id="skinDark" role="switch" aria-checked="false"></button></div>' +
    '<div class="skin-actions"><button class="btn primary" id="skinSave">保存外观</button>' +
      '<button class="btn ghost" id="skinReset">恢复默认</button></div>';

  const changed = () => { applySkin(skinEdit.cur); fillSkinForm(); };
  $('#skinModes').addEventListener('click', (e) => {
    const b = e.target.closest('[data-mode]');
    if (b) { skinEdit.cur.mode = b.dataset.mode; changed(); }
  });
  for (const [id, key] of [['skinColor', 'color'], ['skinFrom', 'from'], ['skinTo', 'to'], ['skinAccent', 'accent']]) {
    $('#' + id).addEventListener('input', (e) => { skinEdit.cur[key] = e.target.value; changed(); });
  }
  for (const [id, key, , , , unit] of SKIN_RANGES) {
    $('#' + id).addEventListener('input', (e) => {
      const v = Number(e.target.value);
      skinEdit.cur[key] = unit === 'px' ? v : v / 100;
      changed();
    });
  }
  $('#skinSwatches').addEventListener('click', (e) => {
    const b = e.target.closest('[data-color]');
    if (b) { skinEdit.cur.accent = b.dataset.color; changed(); }
  });
  $('#skinDark').addEventListener('click', () => { skinEdit.cur.dark = !skinEdit.cur.dark; changed(); });
  $('#skinSave').addEventListener('click', () => saveSkin(false));
  $('#skinReset').addEventListener('click', resetSkin);
  $('#skinPick').addEventListener('click', () => $('#skinFile').click());
  $('#skinFile').addEventListener('change', (e) => uploadSkinImage(e.target));
  $('#skinClear').addEventListener('click', clearSkinImage);
}

function fillSkinForm() {
  if (!$('#skinModes')) return;
  const mode = SKIN_MODES.some(([m]) => m === skinEdit.cur.mode) ? skinEdit.cur.mode : 'default';
  document.querySelectorAll('#skinModes .chip').forEach((b) => b.classList.toggle('active', b.dataset.mode === mode));
  $('#skinColorPanel').classList.toggle('hidden', mode !== 'color');
  $('#skinGradPanel').classList.toggle('hidden', mode !== 'gradient');
  $('#skinImagePanel').classList.toggle('hidden', mode !== 'image');
  $('#skinColor').value = skinEdit.cur.color;
  $('#skinFrom').value = skinEdit.cur.from;
  $('#skinTo').value = skinEdit.cur.to;
  $('#skinAccent').value = skinEdit.cur.accent;
  $('#skinImgHint').textContent = skinEdit.imageHint || (skinEdit.cur.hasImage ? '已设置背景图（可重新选择替换）' : '未设置背景图');
  for (const [id, key, , , , unit] of SKIN_RANGES) {
    const v = unit === 'px' ? Number(skinEdit.cur[key]) : Math.round(Number(skinEdit.cur[key]) * 100);
    $('#' + id).value = v;
    $('#' + id + 'Val').textContent = v + (unit === 'px' ? ' px' : '%');
  }
  const accent = String(skinEdit.cur.accent).toLowerCase();
  document.querySelectorAll('#skinSwatches .swatch').forEach((b) => b.classList.toggle('active', b.dataset.color === accent));
  const dark = $('#skinDark');
  dark.classList.toggle('on', !!skinEdit.cur.dark);
  dark.setAttribute('aria-checked', skinEdit.cur.dark ? 'true' : 'false');
}

export async function loadSkin() {
  buildSkinPane();
  let got = {};
  try {
    const j = await api('/api/skin');
    if (j && typeof j === 'object' && !j.error) got = j;
  } catch (e) { /* the defaults stay */ }
  skinEdit.cur = Object.assign({ hasImage: false }, SKIN_DEFAULTS, got);
  skinEdit.imageHint = '';
  applySkin(skinEdit.cur);
  fillSkinForm();
}

async function saveSkin(silent) {
  const body = {};
  for (const k of SKIN_KEYS) body[k] = skinEdit.cur[k];
  try {
    const r = await amPost('/api/skin', body);
    skinEdit.cur.hasImage = !!r.hasImage;
    skinEdit.cur.mode = r.mode;
    fillSkinForm();
    if (!silent) dialog('外观已保存', '<p>下次打开会自动应用这套皮肤。</p>');
  } catch (e) {
    if (!silent) dialog('保存失败', '<p>' + escapeHtml(e && e.message) + '</p>');
  }
}

async function resetSkin() {
  skinEdit.cur = Object.assign({ hasImage: skinEdit.cur.hasImage }, SKIN_DEFAULTS);
  applySkin(skinEdit.cur);
  fillSkinForm();
  await saveSkin(true);
  dialog('已恢复默认外观', '<p>背景、主色、透明度都回到出厂设置。</p>');
}

// Uploads or clears the picture; on success the page's copy follows and is saved silently.
async function changeSkinImage(init, failTitle, hasImage, hint, doneTitle, doneBody) {
  try {
    const r = await fetch('/api/skin/image', init);
    const j = await r.json();
    if (j && j.error) throw new Error(j.error);
  } catch (e) {
    dialog(failTitle, '<p>' + escapeHtml(e && e.message) + '</p>');
    return;
  }
  skinEdit.cur.hasImage = hasImage;
  skinEdit.cur.mode = hasImage ? 'image' : 'default';
  skinEdit.imageHint = hint;
  applySkin(skinEdit.cur);
  fillSkinForm();
  await saveSkin(true);
  dialog(doneTitle, doneBody);
}

function uploadSkinImage(input) {
  const f = input.files && input.files[0];
  input.value = '';
  if (!f) return;
  if (!/^image\//.test(f.type)) { dialog('格式不支持', '<p>请选择 PNG / JPG / WebP 图片。</p>'); return; }
  if (f.size > SKIN_MAX_IMAGE) { dialog('图片太大', '<p>背景图上限 12MB，请先压缩再选。</p>'); return; }
  return changeSkinImage({ method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: f }, '上传失败',
    true, '已设置（' + Math.round(f.size / 1024) + ' KB）', '背景图已应用', '<p>已保存，下次打开自动生效。</p>');
}

function clearSkinImage() {
  return changeSkinImage({ method: 'DELETE' }, '清除失败', false, '未设置背景图', '已清除', '<p>背景图已删除，背景回到默认样式。</p>');
}
