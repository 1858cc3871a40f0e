// Start-up, the status of the active device, notices, routing, dialogs and
// the drawer by keyboard.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  checkRequestsAndErrors, consoleJSON, env, expectNotice, pauseClock, screenshot, useBrowser, waitFor,
} from './lib.mjs';

const session = useBrowser();

test('boots with the peer online, its latency, address and screen size', async () => {
  const page = await session.open();
  assert.equal(await page.title(), 'Velkaro · 远程控制与协同');
  assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN');
  await page.locator('#conn-text').filter({ hasText: /^在线$/ }).waitFor();
  const status = await consoleJSON('/ui/status');
  assert.equal(await page.locator('#ver-badge').textContent(), 'v' + status.app_version);

  await page.locator('#dev-title').filter({ hasText: env.peerName }).waitFor();
  assert.equal(await page.locator('#dev-status').textContent(), '在线');
  assert.match(await page.locator('#dev-ip').textContent(), new RegExp(env.peerAddr.replace(/\./g, '\\.')));
  assert.match(await page.locator('#dev-rtt').textContent(), /\b\d+ms$/);
  assert.match(await page.locator('#dev-res').textContent(), new RegExp(env.peerScreen.join('×')));

  // The left column lists the device with its latency; the fixed item hides.
  const item = page.locator('.nav-device', { hasText: env.peerName });
  await item.waitFor();
  assert.match(await item.textContent(), /\d+ms/);
  assert.equal(await page.locator('#nav-current').isVisible(), false);
  // The preview card of an online device loads a picture of its screen.
  await page.waitForFunction(() => {
    const img = document.getElementById('hero-img');
    return img && img.complete && img.naturalWidth > 0 && /\/ui\/peer\/frame\?/.test(img.src);
  });
  await screenshot(page, 'boot-1440x900');
});

test('a notice appears, stays 3.2 s, fades and is removed', async () => {
  // The page's timers on a clock of the test's own; the fade itself runs in
  // real time.
  const page = await session.open({ clock: true });
  await pauseClock(page);
  await page.locator('#nav-all-devices').click();
  await page.locator('#dev-add-card').click();
  await page.locator('#modal-add-device').waitFor({ state: 'visible' });
  await page.locator('#dev-save').click();
  const box = await expectNotice(page, '请填写设备地址', 'err');
  const opacity = () => box.evaluate((e) => Number(getComputedStyle(e).opacity));
  await page.clock.runFor(3150);
  await page.waitForTimeout(300);
  assert.equal(await box.isVisible(), true, 'the notice went away too early');
  assert.equal(await opacity(), 1, 'the notice faded too early');
  await page.clock.runFor(100);
  await waitFor('the notice fading', async () => (await opacity()) < 0.5);
  assert.equal(await box.count(), 1, 'removed before its fade');
  await page.clock.runFor(250);
  await box.waitFor({ state: 'detached' });
  // The form check ran before any request: the dialog is still open.
  assert.equal(await page.locator('#modal-add-device').isVisible(), true);
});

test('the address fragment picks the view on load', async () => {
  const cases = [
    ['#view-network', '#view-network'],
    ['#view-clipboard', '#view-clipboard'],
    ['#view-all-devices', '#view-all-devices'],
    ['#no-such-view', '#view-device'],
    ['', '#view-device'],
  ];
  for (const [hash, shown] of cases) {
    const page = await session.open({ hash });
    for (const view of ['#view-device', '#view-all-devices', '#view-network', '#view-clipboard'])
      assert.equal(await page.locator(view).isVisible(), view === shown, `${hash}: ${view}`);
    await page.context().close();
  }
});

test('Escape closes every dialog and the drawer; a click on the backdrop closes a dialog', async () => {
  const page = await session.open();
  const openers = [
    ['#nav-settings', '#modal-settings'],
    ['#btn-account', '#modal-account'],
  ];
  for (const [opener, modal] of openers) {
    await page.locator(opener).click();
    await page.locator(modal).waitFor({ state: 'visible' });
    await page.keyboard.press('Escape');
    await page.locator(modal).waitFor({ state: 'hidden' });
  }
  await page.locator('#nav-all-devices').click();
  await page.locator('#dev-add-card').click();
  await page.locator('#modal-add-device').waitFor({ state: 'visible' });
  // Escape from inside a field closes the dialog too.
  await page.locator('#dev-addr').press('Escape');
  await page.locator('#modal-add-device').waitFor({ state: 'hidden' });

  await page.locator('#dev-add-card').click();
  await page.locator('#modal-add-device').click({ position: { x: 5, y: 5 } });
  await page.locator('#modal-add-device').waitFor({ state: 'hidden' });

  await page.locator('#btn-bell').click();
  await page.locator('#drawer').waitFor({ state: 'visible' });
  await screenshot(page, 'drawer-1440x900');
  await page.keyboard.press('Escape');
  await page.locator('#drawer').waitFor({ state: 'hidden' });
});

test('the drawer lists the newest events and the badge counts them', async () => {
  const page = await session.open();
  const status = await consoleJSON('/ui/status');
  assert.ok(status.events.length > 0, 'the agent has logged no events');
  await page.locator('#bell-badge').filter({ hasText: new RegExp('^' + Math.min(status.events.length, 99) + '$') })
    .waitFor();
  await page.locator('#btn-bell').click();
  const rows = page.locator('#notice-list > *');
  assert.equal(await rows.count(), Math.min(status.events.length, 12));
  assert.ok((await rows.first().textContent()).includes(status.events[0].summary), await rows.first().textContent());
});

test('the status poll turns the pill to 未连接 when the console cannot be read, and back', async () => {
  const page = await session.open({ clock: true });
  await page.locator('#conn-text').filter({ hasText: /^在线$/ }).waitFor();
  await pauseClock(page);
  await page.route('**/ui/status', (route) => route.abort());
  await page.clock.runFor(4000);
  await page.locator('#conn-text').filter({ hasText: /^未连接$/ }).waitFor();
  // Only the pill says so: no notice.
  assert.equal(await page.locator('#toasts > *').count(), 0);
  await page.unroute('**/ui/status');
  await page.clock.runFor(4000);
  await page.locator('#conn-text').filter({ hasText: /^在线$/ }).waitFor();
});

test('what the agent cannot do shows as a notice: the update check and the remote desktop', async () => {
  const page = await session.open();
  const [check] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/ui/update/check')),
    page.locator('#btn-check-update').click(),
  ]);
  await page.locator('#modal-update').waitFor({ state: 'visible' });
  const reason = (await check.json()).error;
  await page.locator('#upd-note').filter({ hasText: '检查更新失败：' + reason }).waitFor();
  assert.equal(await page.locator('#upd-apply').isDisabled(), true);
  assert.equal(await page.locator('#upd-result').isVisible(), false);
  await page.keyboard.press('Escape');
  await page.locator('#modal-update').waitFor({ state: 'hidden' });

  // No Moonlight client here: the console's refusal, as a red notice.
  const [open] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/ui/desktop/open')),
    page.locator('#btn-open-desktop').click(),
  ]);
  const refusal = await open.json();
  assert.equal(refusal.ok, false);
  await expectNotice(page, refusal.error, 'err');
});

checkRequestsAndErrors(session);
