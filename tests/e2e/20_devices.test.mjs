// Adding a device through its dialog (Enter submits), choosing it, going back
// to the peer and deleting it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import {
  checkRequestsAndErrors, consoleJSON, env, expectNotice, pauseClock, peerControl, useBrowser, waitFor,
} from './lib.mjs';

const session = useBrowser();

// A port nobody listens on: the added device is offline.
async function closedPort() {
  const server = net.createServer().listen(0, '127.0.0.1');
  await new Promise((r) => server.once('listening', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

function savedDevices() {
  const config = JSON.parse(fs.readFileSync(path.join(env.localRoot, 'cfg', 'config.json'), 'utf8'));
  return config.peers || [];
}

test('add, choose and delete a device', async () => {
  const page = await session.open();
  const port = await closedPort();
  const addr = `127.0.0.1:${port}`;

  await page.locator('#nav-all-devices').click();
  await page.locator('#dev-add-card').click();
  await page.locator('#modal-add-device').waitFor({ state: 'visible' });
  for (const [field, placeholder] of [['#dev-name', '例如：客厅台式机'], ['#dev-addr', '10.0.0.2:7801'],
    ['#dev-id', '自动生成'], ['#dev-token', '对方设备的访问令牌（可选）']])
    assert.equal(await page.locator(field).getAttribute('placeholder'), placeholder, field);
  // The hint says whose token goes there.
  assert.match(await page.locator('#dev-token-hint').textContent(), /那台电脑的访问令牌/);
  await page.locator('#dev-name').fill('e2e-spare');
  await page.locator('#dev-id').fill('e2e-spare-id');
  await page.locator('#dev-token').fill('spare-token');
  await page.locator('#dev-addr').fill(addr);
  // Enter in a field submits the dialog.
  await page.locator('#dev-addr').press('Enter');
  await expectNotice(page, '设备已保存', 'ok');
  await page.locator('#modal-add-device').waitFor({ state: 'hidden' });
  await page.locator('#view-all-devices').waitFor({ state: 'visible' });
  for (const field of ['#dev-name', '#dev-addr', '#dev-id', '#dev-token'])
    assert.equal(await page.locator(field).inputValue(), '', field + ' kept its text');

  // The 备注 field carries the device's token.
  const stored = savedDevices().find((d) => d.id === 'e2e-spare-id');
  assert.ok(stored, 'device not in config.json');
  assert.equal(stored.addr, addr);
  assert.equal(stored.token, 'spare-token');
  // The page learns only that a token is set.
  const listed = (await consoleJSON('/ui/devices')).devices.find((d) => d.id === 'e2e-spare-id');
  assert.equal(listed.token_set, true);
  assert.ok(!('token' in listed) && !JSON.stringify(listed).includes('spare-token'));

  const card = page.locator('#dev-grid .dev-card', { hasText: 'e2e-spare' });
  await card.waitFor();
  assert.match(await card.textContent(), new RegExp(`地址：${addr}`));
  assert.match(await card.textContent(), /离线/);
  const peerCard = page.locator('#dev-grid .dev-card', { hasText: env.peerName });
  assert.match(await peerCard.textContent(), /当前/);
  assert.match(await peerCard.textContent(), /在线 · \d+ms/);
  // The add card stays last.
  assert.equal(await page.locator('#dev-grid > *').last().getAttribute('id'), 'dev-add-card');

  // 进入 chooses it: the device view on the files tab, offline.
  await card.getByRole('button', { name: '进入' }).click();
  await expectNotice(page, '已切换设备', 'ok');
  await page.locator('#view-device').waitFor({ state: 'visible' });
  await page.locator('#dev-title').filter({ hasText: /^e2e-spare$/ }).waitFor();
  assert.equal(await page.locator('#dev-status').textContent(), '离线');
  assert.match(await page.locator('#dev-rtt').textContent(), /--ms/);
  await page.locator('#hero').getByText('设备离线，暂无预览').waitFor();
  assert.equal((await consoleJSON('/ui/devices')).active_peer_id, 'e2e-spare-id');
  assert.match(await page.locator('.nav-device.current').textContent(), /e2e-spare/);
  // The watch tab of an offline device refuses to stream.
  await page.locator('#tab-watch').click();
  await page.locator('#panel-watch').getByText('设备离线，无法观看画面').waitFor();

  // Back to the peer through its item in the left column.
  await page.locator('.nav-device', { hasText: env.peerName }).click();
  await expectNotice(page, '已切换设备', 'ok');
  await page.locator('#dev-title').filter({ hasText: new RegExp(`^${env.peerName}$`) }).waitFor();
  await page.locator('#dev-status').filter({ hasText: /^在线$/ }).waitFor();
  assert.equal((await consoleJSON('/ui/devices')).active_peer_id, env.peerId);

  // 删除 asks first; a refusal keeps the device.
  await page.locator('#nav-all-devices').click();
  const questions = [];
  let answer = false;
  page.on('dialog', (d) => {
    questions.push(d.message());
    if (answer) d.accept(); else d.dismiss();
  });
  await card.getByRole('button', { name: '删除' }).click();
  await page.waitForTimeout(300);
  assert.ok(savedDevices().some((d) => d.id === 'e2e-spare-id'), 'deleted although the question was refused');
  answer = true;
  await card.getByRole('button', { name: '删除' }).click();
  await expectNotice(page, '已删除设备', 'ok');
  await card.waitFor({ state: 'detached' });
  assert.deepEqual(questions, ['确定删除设备「e2e-spare」？', '确定删除设备「e2e-spare」？']);
  assert.ok(!savedDevices().some((d) => d.id === 'e2e-spare-id'));
  assert.equal((await consoleJSON('/ui/devices')).active_peer_id, env.peerId);
});

test('a device that refuses our token shows a wrong token, not 离线', async () => {
  const saved = await consoleJSON('/ui/devices/save', { id: 'e2e-wrong-token', name: 'e2e-wrong', addr: env.peerAddr,
    token: 'not-the-token' });
  assert.equal(saved.ok, true);
  try {
    const page = await session.open();
    await page.locator('#nav-all-devices').click();
    const card = page.locator('#dev-grid .dev-card', { hasText: 'e2e-wrong' });
    await card.locator('.line.warn').filter({ hasText: '令牌错误 · 请核对该设备的访问令牌' }).waitFor();
    await card.getByRole('button', { name: '进入' }).click();
    await page.locator('#dev-status').filter({ hasText: /^令牌错误$/ }).waitFor();
    await page.locator('#fs-list').getByText('读取失败：令牌错误，请核对该设备的访问令牌（unauthorized）').waitFor();
    await page.locator('#hero').getByText('访问令牌错误，暂无预览').waitFor();
    await page.locator('#tab-watch').click();
    await page.locator('#panel-watch').getByText('访问令牌错误，无法观看画面').waitFor();
    await page.locator('#conn-text').filter({ hasText: /^令牌错误$/ }).waitFor();
  } finally {
    await consoleJSON('/ui/devices/select', { id: env.peerId });
    await consoleJSON('/ui/devices/delete', { id: 'e2e-wrong-token' });
  }
});

test('with no device at all the watch tab says so and asks for no stream', async () => {
  const page = await session.open();
  // The console as it answers with an empty device list.
  await page.route('**/ui/devices', (route) => route.fulfill({ json: { ok: true, active_peer_id: '', devices: [] } }));
  await page.reload();
  const streams = [];
  page.on('request', (r) => { if (r.url().includes('/ui/peer/stream')) streams.push(r.url()); });
  await page.locator('#tab-watch').click();
  await page.locator('#panel-watch').getByText('设备离线，无法观看画面').waitFor();
  await page.waitForTimeout(2000);
  assert.deepEqual(streams, []);
});

test('the network view draws this machine and the devices; a node chooses its device', async () => {
  const page = await session.open();
  await page.locator('#nav-topo').click();
  await page.locator('#view-network').waitFor({ state: 'visible' });
  const status = await consoleJSON('/ui/status');
  await page.locator('#topo-self-addr').filter({ hasText: status.listen_addr }).waitFor();
  const node = page.locator('#topo-nodes > *', { hasText: env.peerName });
  await node.waitFor();
  assert.match(await node.textContent(), new RegExp(`${env.peerAddr.replace(/\./g, '\\.')} · \\d+ms`));
  // The navigation dot turns green when any device is online.
  assert.equal(await page.locator('#nav-topo-dot').evaluate((e) => getComputedStyle(e).backgroundColor),
    'rgb(34, 197, 94)');
  await node.click();
  await expectNotice(page, '已切换设备', 'ok');
  await page.locator('#view-device').waitFor({ state: 'visible' });
  assert.equal((await consoleJSON('/ui/devices')).active_peer_id, env.peerId);
});

// The dot of 组网拓扑 is green when any device is online, grey otherwise.
const TOPO_DOT = { true: 'rgb(34, 197, 94)', false: 'rgb(196, 201, 210)' };

test('the topology dot follows the devices on a view other than the network view', async () => {
  const page = await session.open({ hash: '#view-clipboard', clock: true });
  const dot = () => page.locator('#nav-topo-dot').evaluate((e) => getComputedStyle(e).backgroundColor);
  const anyOnline = async () => (await consoleJSON('/ui/devices')).devices.some((d) => d.online);
  await pauseClock(page);
  let stopped = false;
  try {
    for (const action of [null, '/peer/stop', '/peer/start']) {
      if (action) {
        await peerControl('POST', action);
        stopped = action === '/peer/stop';
        // The page's next device-list poll.
        await page.clock.runFor(10000);
      }
      const want = TOPO_DOT[await anyOnline()];
      await waitFor(`the dot ${want} after ${action}`, async () => (await dot()) === want);
    }
    assert.equal(await page.locator('#view-network').isVisible(), false);
  } finally {
    if (stopped) await peerControl('POST', '/peer/start');
  }
});

checkRequestsAndErrors(session);
