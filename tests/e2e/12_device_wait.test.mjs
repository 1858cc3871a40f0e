// The page does not wait for the device: with a device that accepts
// connections and never answers, what this machine answers itself shows at
// once and the device's parts keep their loading state; and a pull from a
// device that sends slowly shows its progress while it runs. Both use a
// stand-in device on loopback, made the active one for the case and
// replaced by the real peer afterwards.
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { after, test } from 'node:test';
import {
  checkRequestsAndErrors, consoleJSON, env, escapeRegExp, expectNotice, useBrowser, waitFor,
} from './lib.mjs';

const session = useBrowser();

// Makes a stand-in on this port the active device until the returned
// function puts the real peer back.
async function useDevice(name, port) {
  const saved = await consoleJSON('/ui/devices/save', { name, addr: '127.0.0.1:' + port, token: 'tok' });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  assert.equal((await consoleJSON('/ui/devices/select', { id: saved.device.id })).ok, true);
  return async () => {
    await consoleJSON('/ui/devices/select', { id: env.peerId });
    await consoleJSON('/ui/devices/delete', { id: saved.device.id });
  };
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// A port that accepts every connection and never sends a byte.
async function silentDevice() {
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
    s.on('error', () => {});
  });
  const port = await listen(server);
  return {
    port,
    close: () => {
      for (const s of sockets) s.destroy();
      server.close();
    },
  };
}

// Times of one start-up, in ms from the start of the navigation: the first
// paint, and the moment the local parts are drawn (a quick app card, the
// account, the switches from the local settings).
async function measureBoot(quickApp) {
  const page = await session.open({ booted: false });
  await page.locator('.qa-card', { hasText: quickApp }).waitFor();
  await page.waitForFunction(() => window.performance.getEntriesByType('resource')
    .some((r) => r.name.endsWith('/ui/settings') && r.responseEnd > 0) &&
    window.performance.getEntriesByType('resource').some((r) => r.name.endsWith('/ui/account') && r.responseEnd > 0));
  const usable = await page.evaluate(() => performance.now());
  const firstPaint = await page.evaluate(() =>
    (performance.getEntriesByName('first-contentful-paint')[0] || { startTime: NaN }).startTime);
  return { page, firstPaint, usable };
}

test('a device that never answers leaves the page usable at once, its parts loading', async () => {
  const silent = await silentDevice();
  const app = 'e2e-wait-app';
  const savedApp = await consoleJSON('/ui/quick-apps/save', { name: app, target: 'notepad.exe', icon: '🧪', args: [] });
  assert.equal(savedApp.ok, true);
  const figures = {};
  let restore = null;
  try {
    // The same start-up with the responsive peer first, as the reference.
    const live = await measureBoot(app);
    figures.responsive = { firstPaint: live.firstPaint, usable: live.usable };
    await live.page.context().close();

    restore = await useDevice('e2e-silent', silent.port);
    const { page, firstPaint, usable } = await measureBoot(app);
    figures.silent = { firstPaint, usable };
    // The device's parts are still loading when the local ones are there.
    assert.equal(await page.locator('#conn-text').textContent(), '连接中');
    assert.equal(await page.locator('#dev-status').textContent(), '连接中');
    assert.equal(await page.locator('#hero-hint').textContent(), '正在连接设备…');
    assert.equal(await page.locator('#fs-list').textContent(), '加载中…');
    assert.equal(await page.locator('#account-label').textContent(), '未登录');
    // No clock in the assertion (a loaded machine stretches every time): the
    // local parts were drawn while the device's own still waited, which the
    // console's 2 s bound on the probe keeps doing for that long.

    // Usable: the settings dialog opens from the local settings, and a tab
    // answers, while the device still says nothing.
    const opened = Date.now();
    await page.locator('#nav-settings').click();
    await page.locator('#modal-settings').waitFor({ state: 'visible' });
    figures.silent.settingsDialog = Date.now() - opened;
    assert.equal(await page.locator('#set-peer').inputValue(), '127.0.0.1:' + silent.port);
    await page.keyboard.press('Escape');
    await page.locator('#tab-tunnels').click();
    await page.locator('#panel-tunnels').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#conn-text').textContent(), '连接中');

    // Then the device shows as what it is: offline.
    await page.locator('#conn-text').filter({ hasText: /^离线$/ }).waitFor();
    await page.locator('#dev-status').filter({ hasText: /^离线$/ }).waitFor();
    await page.locator('#hero-hint').filter({ hasText: '设备离线，暂无预览' }).waitFor();
    // The listing's own 10 s deadline ends the wait for the folder; going
    // back to the tab asks again.
    await page.locator('#tab-files').click();
    const asked = Date.now();
    await page.locator('#fs-list').filter({ hasText: '读取失败：' }).waitFor({ timeout: 30000 });
    figures.silent.listingError = Date.now() - asked;
    console.log('first paint / usable (ms): ' + JSON.stringify(figures) + '; usable silent/responsive = ' +
      (figures.silent.usable / figures.responsive.usable).toFixed(2));
  } finally {
    if (restore) await restore();
    await consoleJSON('/ui/quick-apps/delete', { id: savedApp.app.id });
    silent.close();
  }
});

// A device whose one file comes in pieces, each when the test lets it go.
async function tricklingDevice(pieces, pieceSize) {
  let waiting = [];
  let released = 0;
  const releaseOne = () => {
    released++;
    for (const w of waiting) w();
    waiting = [];
  };
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/api/fs/list') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({
        ok: true, path: '/data', parent: '',
        entries: [{ name: 'large.bin', path: '/data/large.bin', is_dir: false, size: pieces * pieceSize, mod_time: 0 }],
      }));
      return;
    }
    if (url.pathname !== '/api/fs/download') {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not here');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(pieces * pieceSize) });
    res.flushHeaders();
    for (let i = 0; i < pieces; i++) {
      while (released <= i) await new Promise((r) => waiting.push(r));
      res.write(Buffer.alloc(pieceSize, i));
    }
    res.end();
  });
  const port = await listen(server);
  return { port, releaseOne, close: () => server.close() };
}

test('a pull of a large file shows its progress in the file panel while it runs', async () => {
  const pieceSize = 4 << 20;
  const device = await tricklingDevice(4, pieceSize);
  let restore = null;
  try {
    restore = await useDevice('e2e-trickle', device.port);
    const page = await session.open();
    await page.locator('#fs-path').fill('/data');
    await page.locator('#fs-path').press('Enter');
    const row = page.locator('#fs-list .fs-row', { hasText: 'large.bin' });
    await row.getByRole('button', { name: '拉取到本机' }).click();
    const transfer = page.locator('#fs-transfers .fs-transfer');
    // Each piece shows as it lands: bytes, total and the share done.
    for (const [sent, pct] of [['0 B', 0], ['4.0 MB', 25], ['8.0 MB', 50], ['12 MB', 75]]) {
      await transfer.filter({ hasText: new RegExp('^' + escapeRegExp(`正在拉取 large.bin：${sent} / 16 MB（${pct}%）`)) })
        .waitFor();
      const width = await transfer.locator('.progress-bar').evaluate((e) => e.style.width);
      assert.equal(width, pct + '%');
      device.releaseOne();
    }
    await expectNotice(page, '已拉取到 ' + (await consoleJSON('/ui/status')).recv_dir, 'ok');
    await page.locator('#fs-transfers').waitFor({ state: 'hidden' });
    await waitFor('the status to list no transfer', async () => (await consoleJSON('/ui/status')).transfers.length === 0);
  } finally {
    for (let i = 0; i < 4; i++) device.releaseOne();
    if (restore) await restore();
    device.close();
  }
});

after(async () => {
  // The files after this one expect the real peer as the active device.
  assert.equal((await consoleJSON('/ui/status')).active_peer_id, env.peerId);
});

checkRequestsAndErrors(session);
