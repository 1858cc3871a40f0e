// The layout from phone to desktop widths: every view, tab and dialog reached
// by clicks (through 导航 where the left column is hidden), nothing wider
// than the window, file rows that fold their time under the name; watch mode
// fitting the window and its full screen.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { checkRequestsAndErrors, env, expectNotice, screenshot, useBrowser, waitFor } from './lib.mjs';

const session = useBrowser();

// The time folds under the name below 980 px.
const WIDTHS = [
  { width: 360, height: 740, timeBelow: true },
  { width: 700, height: 900, timeBelow: true },
  { width: 1440, height: 900, timeBelow: false },
];

function rect(page, selector) {
  return page.locator(selector).evaluate((e) => e.getBoundingClientRect().toJSON());
}

async function assertNoSidewaysScroll(page, what) {
  const [scroll, inner] = await page.evaluate(() => [document.scrollingElement.scrollWidth, window.innerWidth]);
  assert.ok(scroll <= inner, `${what}: ${scroll} px wide in a ${inner} px window`);
}

async function assertInWindow(page, selector) {
  const r = await rect(page, selector);
  const [w, h] = await page.evaluate(() => [window.innerWidth, window.innerHeight]);
  assert.ok(r.left >= 0 && r.top >= 0 && r.right <= w && r.bottom <= h, `${selector} at ${JSON.stringify(r)}`);
}

/** Clicks an item of the left column, opening it first where it is a drawer. */
async function navigate(page, item) {
  const drawer = await page.locator('#btn-nav').isVisible();
  if (drawer) await page.locator('#btn-nav').click();
  await page.locator(item).click();
  // A choice puts the drawer away.
  if (drawer) await page.locator('#sidenav').waitFor({ state: 'hidden' });
}

async function filesListed(page) {
  await page.waitForFunction(() => {
    const list = document.getElementById('fs-list');
    return list.querySelector('.fs-row') && !list.textContent.includes('加载中…');
  });
}

// Each row: the screenshot's name, what to click (a tab or an item of the
// left column), what then shows, and something to do there.
const STEPS = [
  ['device', '#tab-files', '#panel-files', async (page, { timeBelow }) => {
    await filesListed(page);
    await page.locator('#fs-path').fill(env.peerRoot);
    await page.locator('#fs-browse').click();
    await page.waitForFunction((want) => document.getElementById('fs-path').value === want, env.peerRoot);
    await filesListed(page);
    const row = page.locator('#fs-list .fs-row').filter({ has: page.locator('.fs-time:not(:empty)') }).first();
    await row.scrollIntoViewIfNeeded();
    const [name, time, actions, box] = await Promise.all(['.fs-name', '.fs-time', '.fs-actions', ''].map((s) =>
      (s ? row.locator(s) : row).evaluate((e) => e.getBoundingClientRect().toJSON())));
    assert.ok(time.width > 0, 'the modification time is hidden');
    if (timeBelow) assert.ok(time.top >= name.bottom - 1, `time ${JSON.stringify(time)} beside the name`);
    else assert.ok(Math.abs(time.top - name.top) < 4, `time ${JSON.stringify(time)} not beside the name`);
    assert.ok(actions.right <= box.right && actions.left >= box.left, 'the actions leave their row');
  }],
  ['watch', '#tab-watch', '#panel-watch', (page) => page.waitForFunction(() =>
    document.getElementById('watch-img').naturalWidth > 0)],
  ['terminal', '#tab-term', '#panel-term', null],
  ['tunnels-tab', '#tab-tunnels', '#panel-tunnels', null],
  ['more', '#tab-more', '#panel-more', null],
  ['all-devices', '#nav-all-devices', '#view-all-devices', (page) =>
    page.locator('#dev-grid .dev-card', { hasText: env.peerName }).waitFor()],
  ['network', '#nav-topo', '#view-network', async (page) => {
    await page.locator('#topo-refresh').click();
    await page.locator('#topo-nodes > *', { hasText: env.peerName }).waitFor();
  }],
  ['pairing', '#nav-pair', '#view-network', null],
  ['clipboard', '#nav-clip', '#view-clipboard', async (page) => {
    await page.locator('#clip-local-refresh').click();
    await page.waitForFunction(() => document.getElementById('clip-local-text').value !== '');
  }],
  ['files-item', '#nav-files', '#panel-files', null],
  ['tunnels-item', '#nav-tunnels', '#panel-tunnels', null],
  ['device-item', '.nav-device', '#view-device', null],
];

// Each row: the dialog, how it is opened, something to do in it.
const DIALOGS = [
  ['#modal-add-device', async (page) => {
    await navigate(page, '#nav-all-devices');
    await page.locator('#dev-add-card').click();
  }, async (page) => {
    await page.locator('#dev-name').fill('e2e-layout');
    await page.locator('#dev-save').click();
    await expectNotice(page, '请填写设备地址', 'err');
  }],
  ['#modal-settings', (page) => navigate(page, '#nav-settings'), (page) => page.locator('#set-automb').fill('16')],
];

for (const layout of WIDTHS) {
  const { width, height } = layout;
  test(`every view, tab and dialog by clicks at ${width}x${height}, never wider than the window`, async () => {
    const page = await session.open({ width, height });
    const narrow = width < 760;
    // The left column stands beside the page on wide windows and waits behind 导航 on narrow ones.
    assert.equal(await page.locator('#btn-nav').isVisible(), narrow);
    assert.equal(await page.locator('#sidenav').isVisible(), !narrow);
    if (!narrow) assert.equal(Math.round((await rect(page, '#sidenav')).width), 224);
    assert.equal(await page.locator('#ver-badge').isVisible(), width >= 640);
    if (narrow) {
      await page.locator('#btn-nav').click();
      await page.locator('#sidenav').waitFor({ state: 'visible' });
      await screenshot(page, `nav-${width}x${height}`);
      // The backdrop puts it away too.
      await page.locator('#nav-scrim').click({ position: { x: width - 20, y: 100 } });
      await page.locator('#sidenav').waitFor({ state: 'hidden' });
    }

    for (const [name, opener, shown, use] of STEPS) {
      if (opener.startsWith('#tab-')) await page.locator(opener).click();
      else await navigate(page, opener);
      await page.locator(shown).waitFor({ state: 'visible' });
      if (use) await use(page, layout);
      await screenshot(page, `${name}-${width}x${height}`);
      await assertNoSidewaysScroll(page, name);
    }

    for (const [modal, open, use] of DIALOGS) {
      await open(page);
      await page.locator(modal).waitFor({ state: 'visible' });
      await assertInWindow(page, modal + ' .modal-card');
      await use(page);
      await screenshot(page, `${modal.slice(1)}-${width}x${height}`);
      await assertNoSidewaysScroll(page, modal);
      await page.locator(modal + ' .modal-foot [data-close]').click();
      await page.locator(modal).waitFor({ state: 'hidden' });
    }
  });
}

async function openWatching(page) {
  await page.locator('#tab-watch').click();
  await page.waitForFunction(() => document.getElementById('watch-img').naturalWidth > 0);
}

test('watch mode at 1440x900: the preview card folds away and the whole picture fits the window', async () => {
  const page = await session.open({ width: 1440, height: 900 });
  assert.equal((await rect(page, '#hero')).height, 230);
  await openWatching(page);
  await waitFor('the preview card folded', async () => (await rect(page, '#hero')).height === 0);
  // Let the stage settle where the card was.
  await page.waitForTimeout(300);
  await screenshot(page, 'watch-fit-1440x900');
  const scrolled = await page.evaluate(() => document.scrollingElement.scrollTop + document.getElementById('main').scrollTop);
  assert.equal(scrolled, 0);
  for (const part of ['#watch-img', '#watch-send-text']) await assertInWindow(page, part);
  // The picture keeps the screen's shape and fills the stage one way, or shows at its own size.
  const [img, stage, natural] = await Promise.all([rect(page, '#watch-img'), rect(page, '#watch-stage'),
    page.locator('#watch-img').evaluate((e) => [e.naturalWidth, e.naturalHeight])]);
  assert.ok(Math.abs(img.width / img.height - natural[0] / natural[1]) < 0.01, JSON.stringify({ img, natural }));
  assert.ok(Math.abs(img.width - stage.width) < 1 || Math.abs(img.height - stage.height) < 1 ||
    Math.abs(img.width - natural[0]) < 1, JSON.stringify({ img, stage, natural }));

  await page.locator('#tab-files').click();
  await waitFor('the preview card back', async () => (await rect(page, '#hero')).height === 230);
});

test('full screen keeps one slim bar: control, key buttons, text row and the way out', async () => {
  const page = await session.open({ width: 1440, height: 900 });
  await openWatching(page);
  await page.locator('#watch-fullscreen').click();
  await page.waitForFunction(() => document.fullscreenElement?.id === 'panel-watch');
  await page.locator('#watch-fullscreen').filter({ hasText: /^退出全屏$/ }).waitFor();
  await page.waitForTimeout(300);
  await screenshot(page, 'watch-fullscreen-1440x900');

  const bar = ['#watch-control', '#watch-fullscreen', '#key-win', '#key-esc', '#key-alttab', '#key-ctrlc',
    '#key-ctrlv', '#key-ctrlaltdel', '#watch-text', '#watch-send-text'];
  const boxes = [];
  for (const part of bar) {
    assert.equal(await page.locator(part).isVisible(), true, part);
    boxes.push(await rect(page, part));
  }
  for (const part of ['#watch-quality', '#watch-fps', '#watch-screenshot', '#watch-note'])
    assert.equal(await page.locator(part).isVisible(), false, part);
  // One row at the top, the picture below it and inside the screen.
  const barBottom = Math.max(...boxes.map((b) => b.bottom));
  assert.ok(barBottom - Math.min(...boxes.map((b) => b.top)) < 48, `bar ${barBottom} px deep`);
  const img = await rect(page, '#watch-img');
  assert.ok(img.top >= barBottom && img.height > 0, JSON.stringify(img));
  await assertInWindow(page, '#watch-img');

  // The bar works in full screen, and its notices show there.
  const bodies = [];
  page.on('request', (r) => { if (r.url().endsWith('/ui/input')) bodies.push(r.postDataJSON()); });
  await page.locator('#key-esc').click();
  await expectNotice(page, '请先开启临时键鼠控制', 'err');
  await page.locator('#watch-control').click();
  await expectNotice(page, '已开启临时键鼠控制', 'ok');
  await page.locator('#key-esc').click();
  await waitFor('the key sent', () => bodies.length > 0);
  assert.deepEqual(bodies, [{ type: 'key', key: 'esc' }]);

  await page.locator('#watch-fullscreen').click();
  await page.waitForFunction(() => document.fullscreenElement === null);
  await page.locator('#watch-fullscreen').filter({ hasText: /^全屏$/ }).waitFor();
  assert.equal(await page.locator('#watch-quality').isVisible(), true);
});

checkRequestsAndErrors(session);
