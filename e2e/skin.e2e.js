'use strict';
// The skin pane: applying a skin, saving it, the background picture and its dialogs.
const fs = require('node:fs');
const path = require('node:path');

// A 1 x 1 PNG, padded after its end chunk to 3 KiB (browsers ignore what follows IEND).
const PNG_1PX = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
const PNG = Buffer.concat([PNG_1PX, Buffer.alloc(3072 - PNG_1PX.length)]);

const bodyVar = (page, name) => page.evaluate((n) => getComputedStyle(document.body).getPropertyValue(n).trim(), name);
const layerImage = (page) => page.$eval('#bgLayer', (e) => e.style.backgroundImage);

// Opening the settings reloads the skin; a load of our own, awaited, makes sure no load is still
// under way to undo the clicks that follow.
async function openSkin(page) {
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/skin') && r.request().method() === 'GET'),
    page.click('#btnGear')]);
  await page.evaluate(async () => (await import('/skin.js')).loadSkin());
}

async function dialogShown(t, title, body) {
  await t.page.waitForSelector('#dlgMask:not(.hidden)');
  t.eq(await t.page.textContent('#dlgTitle'), title, 'dialog title');
  if (body !== undefined) t.eq(await t.page.textContent('#dlgBody'), body, `dialog body of ${title}`);
  await t.page.click('#dlgOk');
}

module.exports = {
  tests: [
    ['applySkin sets the theme variables', async (t) => {
      const { page } = t;
      // The page's own first load of the skin, answered after the load event, must not undo a case.
      await page.waitForFunction(() => document.body.style.getPropertyValue('--accent') !== '');
      const cases = [
        [{ accent: '#0af' }, '--accent-soft', 'rgba(0,170,255,0.13)'],
        [{ accent: '#EF4444' }, '--accent-soft', 'rgba(239,68,68,0.13)'],
        [{ accent: 'red' }, '--accent-soft', 'rgba(47,111,235,0.13)'],
        [{ cardAlpha: 0 }, '--card-bg', 'rgba(255,255,255,0.86)'],
        [{ cardAlpha: 0.5, heroFade: 0.5 }, '--hero-bg', 'rgba(255,255,255,0.250)'],
        [{ heroFade: 0.5 }, '--hero-blur', '12px'],
        [{ dark: true, topbarAlpha: 0.2 }, '--topbar-bg', 'rgba(24,31,42,0.5)'],
        [{ dialogAlpha: 3 }, '--drawer-bg', 'rgba(255,255,255,1)'],
        [{ mode: 'color', color: '#102030' }, '--bg', '#102030'],
        [{ dark: true }, '--bg', '#0e131a'],
      ];
      for (const [over, name, want] of cases) {
        await page.evaluate(async (o) => {
          const { applySkin, SKIN_DEFAULTS } = await import('/skin.js');
          applySkin(Object.assign({}, SKIN_DEFAULTS, { hasImage: false }, o));
        }, over);
        t.eq(await bodyVar(page, name), want, `${name} for ${JSON.stringify(over)}`);
      }
      const clear = await page.evaluate(async () => {
        const { applySkin, SKIN_DEFAULTS } = await import('/skin.js');
        return [0.95, 0.5].map((f) => {
          applySkin(Object.assign({}, SKIN_DEFAULTS, { heroFade: f }));
          return document.body.classList.contains('hero-clear');
        });
      });
      t.eq(clear, [true, false], 'hero-clear at heroFade 0.95 and 0.5');
      await page.evaluate(async () => {
        const { applySkin, SKIN_DEFAULTS } = await import('/skin.js');
        applySkin(Object.assign({}, SKIN_DEFAULTS, { mode: 'gradient', from: '#000000', to: '#ffffff' }));
      });
      t.check(/linear-gradient\(135deg, (rgb\(0, 0, 0\)|#000000) 0%, (rgb\(255, 255, 255\)|#ffffff) 100%\)/.test(await layerImage(page)),
        'gradient layer ' + await layerImage(page));
      await page.evaluate(async () => {
        const { applySkin, SKIN_DEFAULTS } = await import('/skin.js');
        applySkin(Object.assign({}, SKIN_DEFAULTS, { mode: 'image', hasImage: false }));
      });
      t.eq(await layerImage(page), 'none', 'image mode without a picture shows none');
    }],

    ['the bar and the hero blur only what a picture, a gradient or the page puts beneath them', async (t) => {
      const { page } = t;
      await page.waitForFunction(() => document.body.style.getPropertyValue('--accent') !== '');
      const blurs = (over, scroll) => page.evaluate(async ([o, y]) => {
        const { applySkin, SKIN_DEFAULTS } = await import('/skin.js');
        applySkin(Object.assign({}, SKIN_DEFAULTS, { hasImage: false }, o));
        document.body.style.minHeight = '3000px';
        window.scrollTo(0, y);
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        return ['.top-shell', '.home-hero'].map((s) => getComputedStyle(document.querySelector(s)).backdropFilter);
      }, [over, scroll]);
      const cases = [
        [{}, 0, ['none', 'none']],
        [{ dark: true }, 0, ['none', 'none']],
        [{ mode: 'color', color: '#102030' }, 0, ['none', 'none']],
        [{}, 200, ['blur(18px)', 'none']],
        [{ mode: 'gradient', from: '#000000', to: '#ffffff' }, 0, ['blur(18px)', 'blur(19px)']],
        [{ mode: 'image', hasImage: true }, 0, ['blur(18px)', 'blur(19px)']],
        [{ mode: 'image', hasImage: false }, 0, ['none', 'none']],
      ];
      for (const [over, y, want] of cases) t.eq(await blurs(over, y), want, `blurs for ${JSON.stringify(over)} scrolled ${y}`);
    }],

    ['controls preview at once; saving keeps them across a reload', async (t) => {
      const { page } = t;
      await openSkin(page);
      t.eq(await page.$$eval('#skinModes .chip', (els) => els.map((e) => e.textContent)), ['默认', '纯色', '渐变', '图片'], 'chips');
      t.check(await page.isHidden('#skinColorPanel'), 'colour panel hidden in default mode');
      await page.click('#skinModes [data-mode="gradient"]');
      t.check(await page.isVisible('#skinGradPanel') && await page.isHidden('#skinColorPanel'), 'gradient panel shown');
      await page.click('#skinSwatches [data-color="#10b981"]');
      t.eq(await bodyVar(page, '--accent'), '#10b981', 'swatch applies at once');
      t.check(await page.$eval('#skinSwatches [data-color="#10b981"]', (e) => e.classList.contains('active')), 'swatch marked');
      await page.$eval('#skinCard', (e) => { e.value = '55'; e.dispatchEvent(new Event('input')); });
      t.eq(await page.textContent('#skinCardVal'), '55%', 'range label');
      t.eq(await bodyVar(page, '--card-bg'), 'rgba(255,255,255,0.55)', 'card alpha applied');
      await page.click('#skinDark');
      t.check(await page.evaluate(() => document.body.classList.contains('dark')), 'dark mode at once');
      t.eq((await (await fetch(t.base + '/api/skin')).json()).mode, 'default', 'nothing stored before saving');

      await page.click('#skinSave');
      await dialogShown(t, '外观已保存', '下次打开会自动应用这套皮肤。');
      const stored = await (await fetch(t.base + '/api/skin')).json();
      t.eq([stored.mode, stored.accent, stored.cardAlpha, stored.dark], ['gradient', '#10b981', 0.55, true], 'stored');
      await page.reload();
      await page.waitForFunction(() => getComputedStyle(document.body).getPropertyValue('--accent').trim() === '#10b981');
      t.check(await page.evaluate(() => document.body.classList.contains('dark')), 'dark after reload');

      // A refused save shows the server's text, escaped.
      await openSkin(page);
      await page.evaluate(async () => { (await import('/skin.js')).skinEdit.cur.accent = '#<b>1'; });
      await page.click('#skinSave');
      await dialogShown(t, '保存失败', '颜色格式不对: #<b>1');
    }],

    ['a picture over 12 MB or a refused upload ends in its dialog', async (t) => {
      const { page } = t;
      let posts = 0;
      await page.route('**/api/skin/image', (r) => {
        if (r.request().method() !== 'POST') return r.continue();
        posts++;
        return r.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"<i>磁盘已满</i>"}' });
      });
      await openSkin(page);
      await page.click('#skinModes [data-mode="image"]');
      // The big picture goes by path, as a sparse file: a 12 MB buffer crosses the protocol as base64
      // and, with the other suites beside it, took longer than the action's timeout.
      const big = path.join(t.env.TMPDIR, 'big.png');
      fs.closeSync(fs.openSync(big, 'w'));
      fs.truncateSync(big, 12 * 1024 * 1024 + 1);
      await page.setInputFiles('#skinFile', big);
      await dialogShown(t, '图片太大', '背景图上限 12MB，请先压缩再选。');
      t.eq(posts, 0, 'no upload over the limit');
      await page.setInputFiles('#skinFile', { name: 'bg.png', mimeType: 'image/png', buffer: PNG });
      await dialogShown(t, '上传失败', '<i>磁盘已满</i>');
      t.eq(posts, 1, 'one upload');
      t.eq(await page.textContent('#skinImgHint'), '未设置背景图', 'hint unchanged');
    }],

    ['a picture is uploaded, applied and survives a reload and a restart', async (t) => {
      const { page } = t;
      await openSkin(page);
      await page.click('#skinModes [data-mode="image"]');
      t.eq(await page.textContent('#skinImgHint'), '未设置背景图', 'hint without a picture');
      const uploads = [];
      page.on('request', (r) => { if (r.url().endsWith('/api/skin/image') && r.method() === 'POST') uploads.push(r.headers()['content-type']); });

      await page.setInputFiles('#skinFile', { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') });
      await dialogShown(t, '格式不支持', '请选择 PNG / JPG / WebP 图片。');
      t.eq(uploads.length, 0, 'no upload for a text file');

      await page.setInputFiles('#skinFile', { name: 'bg.png', mimeType: 'image/png', buffer: PNG });
      await dialogShown(t, '背景图已应用', '已保存，下次打开自动生效。');
      t.eq(uploads, ['application/octet-stream'], 'one upload as octet-stream');
      t.eq(await page.textContent('#skinImgHint'), '已设置（3 KB）', 'hint after upload');
      t.eq(await page.$eval('#skinFile', (e) => e.value), '', 'file field cleared');
      t.check(/^url\("\/api\/skin\/image\?v=\d+"\)$/.test(await layerImage(page)), 'layer shows the picture: ' + await layerImage(page));
      t.eq(fs.readFileSync(path.join(t.home, 'skin-image.bin')).length, PNG.length, 'stored as uploaded');
      const r = await fetch(t.base + '/api/skin/image');
      t.eq([r.headers.get('content-type'), r.headers.get('cache-control'), r.headers.get('x-content-type-options')],
        ['image/png', 'no-cache', 'nosniff'], 'picture headers');

      for (const again of ['reload', 'restart']) {
        if (again === 'restart') await t.restart();
        await page.reload();
        await page.waitForFunction(() => /\/api\/skin\/image\?v=/.test(document.getElementById('bgLayer').style.backgroundImage));
        const loaded = await page.evaluate(() => new Promise((res) => {
          const img = new Image();
          img.onload = () => res(img.naturalWidth);
          img.onerror = () => res(-1);
          img.src = '/api/skin/image?v=' + Date.now();
        }));
        t.eq(loaded, 1, `picture decodes after a ${again}`);
        await openSkin(page);
        t.eq(await page.textContent('#skinImgHint'), '已设置背景图（可重新选择替换）', `hint after a ${again}`);
      }

      await page.click('#skinReset');
      await dialogShown(t, '已恢复默认外观', '背景、主色、透明度都回到出厂设置。');
      t.eq(await layerImage(page), 'none', 'no picture shown after reset');
      t.check(fs.existsSync(path.join(t.home, 'skin-image.bin')), 'reset keeps skin-image.bin');
      t.eq((await (await fetch(t.base + '/api/skin')).json()).mode, 'default', 'reset saved');

      await page.click('#skinModes [data-mode="image"]');
      await page.click('#skinClear');
      await dialogShown(t, '已清除', '背景图已删除，背景回到默认样式。');
      t.eq(await page.textContent('#skinImgHint'), '未设置背景图', 'hint after clearing');
      t.check(!fs.existsSync(path.join(t.home, 'skin-image.bin')), 'picture removed');
      t.eq((await fetch(t.base + '/api/skin/image')).status, 404, 'no picture served');
    }],
  ],
};
