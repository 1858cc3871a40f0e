// Quick apps run on the peer; clipboard contents of either agent appear in
// the clipboard view; the clipboard switch.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import {
  checkRequestsAndErrors, clipTool, consoleJSON, env, expectNotice, useBrowser, waitFor,
} from './lib.mjs';

const session = useBrowser();

// The cards' text areas show their text as a value: waits until it
// contains (or, exactly, equals) the text wanted.
async function waitForValue(page, selector, want, exactly) {
  await page.waitForFunction(([sel, text, whole]) => {
    const value = document.querySelector(sel).value;
    return whole ? value === text : value.includes(text);
  }, [selector, want, exactly]);
}

test('a quick app added in its dialog runs on the peer; ✕ deletes it without running it', async () => {
  const page = await session.open();
  const marker = path.join(env.peerRoot, 'quick-app-ran');
  const script = path.join(env.peerRoot, 'quick-app.sh');
  fs.writeFileSync(script, `#!/bin/sh\necho ran >> '${marker}'\n`, { mode: 0o755 });

  await page.locator('#qa-add').click();
  await page.locator('#modal-quickapp').waitFor({ state: 'visible' });
  await page.locator('#qa-save').click();
  await expectNotice(page, '请填写名称与启动路径', 'err');
  await page.locator('#qa-name').fill('e2e-app');
  await page.locator('#qa-target').fill(script);
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/ui/quick-apps/save')),
    page.locator('#qa-save').click(),
  ]);
  assert.deepEqual(request.postDataJSON(), { name: 'e2e-app', target: script, icon: '🚀', args: [] });
  await expectNotice(page, '快捷启动已保存', 'ok');
  await page.locator('#modal-quickapp').waitFor({ state: 'hidden' });
  for (const field of ['#qa-name', '#qa-target', '#qa-icon'])
    assert.equal(await page.locator(field).inputValue(), '', field);

  const card = page.locator('#qa-list .qa-card', { hasText: 'e2e-app' });
  await card.waitFor();
  assert.match(await card.textContent(), /🚀/);
  // The add card stays last.
  assert.equal(await page.locator('#qa-list > *').last().getAttribute('id'), 'qa-add');

  await card.locator('.qa-run').click();
  await expectNotice(page, '已在远端启动：e2e-app', 'ok');
  await waitFor('the quick app ran on the peer', () => fs.existsSync(marker));
  assert.equal(fs.readFileSync(marker, 'utf8'), 'ran\n');

  // The ✕ shows while the pointer is over the card.
  await card.hover();
  await card.locator('.qa-del').click();
  await card.waitFor({ state: 'detached' });
  const apps = (await consoleJSON('/ui/quick-apps')).apps;
  assert.ok(!apps.some((a) => a.name === 'e2e-app'), JSON.stringify(apps));
  await page.waitForTimeout(300);
  assert.equal(fs.readFileSync(marker, 'utf8'), 'ran\n', 'deleting the card ran the app');
});

test('text copied on the peer shows as the remote clipboard; local text as the local one', async () => {
  const page = await session.open({ permissions: ['clipboard-read', 'clipboard-write'] });
  await page.locator('#nav-clip').click();
  await page.locator('#view-clipboard').waitFor({ state: 'visible' });

  // The peer's copy travels to this agent, which logs it as received.
  const remoteText = 'e2e-from-peer-' + Date.now();
  clipTool(env.peerRoot, 'set-text', remoteText);
  await waitFor('the console logged the received text', async () => {
    const { events } = await consoleJSON('/ui/status');
    return events.some((e) => e.direction === 'recv' && e.summary.includes(remoteText));
  });
  await page.locator('#clip-remote-refresh').click();
  await waitForValue(page, '#clip-remote-text', remoteText, false);
  // The (closed) drawer picks it up from the next status poll.
  await page.locator('#drawer-clip').filter({ hasText: remoteText }).waitFor({ state: 'attached', timeout: 8000 });

  // 拉取到本机 puts that summary on the browser's clipboard.
  const summary = await page.locator('#clip-remote-text').inputValue();
  await page.locator('#clip-pull').click();
  await expectNotice(page, '已复制到本机剪贴板', 'ok');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), summary);

  // A copy on this machine shows in the local card.
  const localText = 'e2e-local-' + Date.now();
  clipTool(env.localRoot, 'set-text', localText);
  await page.locator('#clip-local-refresh').click();
  await waitForValue(page, '#clip-local-text', localText, true);
  await page.locator('#drawer-clip').filter({ hasText: localText }).waitFor({ state: 'attached' });

  // 发送到远端 sends that text to the peer's clipboard.
  await page.locator('#clip-send').click();
  await expectNotice(page, '已发送到远端剪贴板', 'ok');
  await waitFor('the peer has the text', () => JSON.parse(clipTool(env.peerRoot, 'get')).text === localText);
});

test('the clipboard switch turns synchronisation off and on, everywhere on the page', async () => {
  const page = await session.open();
  await page.locator('#nav-clip').click();
  const cases = [[false, '剪贴板同步已关闭', '关闭'], [true, '剪贴板同步已开启', '开启']];
  for (const [on, text, label] of cases) {
    const [request] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/ui/toggle')),
      page.locator('#clip-view-switch').click(),
    ]);
    assert.deepEqual(request.postDataJSON(), { clip_enabled: on });
    await expectNotice(page, text, 'ok');
    assert.equal(await page.locator('#nav-clip-state').textContent(), label);
    assert.equal(await page.locator('#dev-clip-switch').isChecked(), on);
    assert.equal(await page.locator('#set-clip').isChecked(), on);
    assert.equal((await consoleJSON('/ui/status')).clip_enabled, on);
  }
});

checkRequestsAndErrors(session);
