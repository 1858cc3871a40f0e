// The settings dialog: filled from the status, saved into config.json, seen
// again after a reload; the numbers it sends for odd limit fields.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { checkRequestsAndErrors, consoleJSON, env, expectNotice, useBrowser } from './lib.mjs';

const session = useBrowser();

function savedConfig() {
  return JSON.parse(fs.readFileSync(path.join(env.localRoot, 'cfg', 'config.json'), 'utf8'));
}

async function openSettings(page) {
  await page.locator('#nav-settings').click();
  await page.locator('#modal-settings').waitFor({ state: 'visible' });
}

test('changed settings are saved and shown again after a reload', async () => {
  const before = await consoleJSON('/ui/status');
  let page = await session.open();
  await openSettings(page);
  assert.equal(await page.locator('#set-recv').inputValue(), before.recv_dir);
  assert.equal(await page.locator('#set-automb').inputValue(), String(before.auto_file_mb));
  assert.equal(await page.locator('#set-peer').inputValue(), before.peer_addr);
  assert.equal(await page.locator('#set-listen').inputValue(), before.listen_addr);
  assert.equal(await page.locator('#set-clip').isChecked(), before.clip_enabled);
  assert.match(await page.locator('#set-version').textContent(), new RegExp('v' + before.app_version));

  const recvDir = path.join(env.localRoot, 'received-e2e');
  await page.locator('#set-recv').fill(recvDir);
  await page.locator('#set-automb').fill('77');
  await page.locator('#set-clip').setChecked(false);
  await page.locator('#set-save').click();
  await expectNotice(page, '设置已保存', 'ok');
  await page.locator('#modal-settings').waitFor({ state: 'hidden' });
  // The three clipboard switches and the navigation label follow at once.
  await page.locator('#nav-clip-state').filter({ hasText: /^关闭$/ }).waitFor();
  assert.equal(await page.locator('#dev-clip-switch').isChecked(), false);
  assert.equal(await page.locator('#clip-view-switch').isChecked(), false);

  const saved = savedConfig();
  assert.equal(saved.recv_dir, recvDir);
  assert.equal(saved.auto_file_max_mb, 77);
  assert.equal(saved.clip_enabled, false);

  await page.reload();
  await openSettings(page);
  assert.equal(await page.locator('#set-recv').inputValue(), recvDir);
  assert.equal(await page.locator('#set-automb').inputValue(), '77');
  assert.equal(await page.locator('#set-clip').isChecked(), false);
  assert.equal(await page.locator('#nav-clip-state').textContent(), '关闭');

  // Clipboard synchronisation back on for the tests that follow; the
  // received files keep going to the new folder.
  await page.locator('#set-clip').setChecked(true);
  await page.locator('#set-save').click();
  await expectNotice(page, '设置已保存', 'ok');
  await page.locator('#nav-clip-state').filter({ hasText: /^开启$/ }).waitFor();
  assert.equal(savedConfig().clip_enabled, true);
  await page.context().close();

  // A fresh page shows the saved values too.
  page = await session.open();
  await openSettings(page);
  assert.equal(await page.locator('#set-recv').inputValue(), recvDir);
  assert.equal(await page.locator('#set-clip').isChecked(), true);
});

test('the limit is sent as a whole number never below 0; a blank folder is not sent', async () => {
  const page = await session.open();
  const cases = [
    // [limit field, folder field, limit sent, folder sent]
    ['', 'keep', 0, 'keep'],
    ['-5', 'keep', 0, 'keep'],
    ['abc', 'keep', 0, 'keep'],
    ['12', '   ', 12, undefined],
    ['32', 'keep', 32, 'keep'],
  ];
  const folder = (await consoleJSON('/ui/status')).recv_dir;
  for (const [limit, recv, wantLimit, wantRecv] of cases) {
    await openSettings(page);
    // A number field takes no letters; set the raw value the way a browser
    // without that check would hand it over.
    await page.locator('#set-automb').evaluate((e, v) => { e.type = 'text'; e.value = v; }, limit);
    await page.locator('#set-recv').fill(recv === 'keep' ? folder : recv);
    const [request] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/ui/config/update')),
      page.locator('#set-save').click(),
    ]);
    const body = request.postDataJSON();
    assert.equal(body.auto_file_max_mb, wantLimit, `limit ${JSON.stringify(limit)}`);
    assert.equal(body.recv_dir, wantRecv === 'keep' ? folder : wantRecv, `folder ${JSON.stringify(recv)}`);
    assert.equal(body.clip_enabled, true);
    // Only what the Part lists is sent: the shown-only fields stay out.
    assert.deepEqual(Object.keys(body).sort(), wantRecv === undefined ? ['auto_file_max_mb', 'clip_enabled']
      : ['auto_file_max_mb', 'clip_enabled', 'recv_dir']);
    await expectNotice(page, '设置已保存', 'ok');
    await page.locator('#modal-settings').waitFor({ state: 'hidden' });
  }
  assert.equal(savedConfig().auto_file_max_mb, 32);
  assert.equal(savedConfig().recv_dir, folder);
});

checkRequestsAndErrors(session);
