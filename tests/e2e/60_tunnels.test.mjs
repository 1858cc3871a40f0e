// A port tunnel made, stopped, started and deleted from the tunnels tab, with
// a real connection through it to an echo server on the peer's side.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, test } from 'node:test';
import { checkRequestsAndErrors, consoleJSON, expectNotice, useBrowser, waitFor } from './lib.mjs';

const session = useBrowser();
let echo;

before(async () => {
  echo = net.createServer((sock) => sock.pipe(sock)).listen(0, '127.0.0.1');
  await new Promise((r) => echo.once('listening', r));
});

after(() => echo.close());

async function freePort() {
  const server = net.createServer().listen(0, '127.0.0.1');
  await new Promise((r) => server.once('listening', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

function connect(port) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    sock.once('connect', () => resolve(sock));
    sock.once('error', reject);
  });
}

// Sends the bytes and reads the same number back through the echo server.
function roundTrip(sock, bytes) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let got = 0;
    const onData = (d) => {
      chunks.push(d);
      got += d.length;
      if (got >= bytes.length) {
        sock.off('data', onData);
        resolve(Buffer.concat(chunks));
      }
    };
    sock.on('data', onData);
    sock.once('error', reject);
    sock.write(bytes);
  });
}

async function reload(page) {
  await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/ui/tunnels')),
    page.locator('#tab-tunnels').click(),
  ]);
}

test('create, stop, start and delete a tunnel; its counters follow a connection', async () => {
  const page = await session.open();
  await page.locator('#tab-tunnels').click();
  const preset = (await consoleJSON('/ui/tunnels')).tunnels;
  await page.locator('#tunnel-list .tn-row').nth(preset.length - 1).waitFor();
  assert.equal(await page.locator('#tunnel-list .tn-row').count(), preset.length);

  // Ports are checked before anything is sent.
  await page.locator('#tunnel-add').click();
  await page.locator('#modal-tunnel').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#tn-host').inputValue(), '127.0.0.1');
  await page.locator('#tn-save').click();
  await expectNotice(page, '请填写本地端口与远端端口', 'err');

  const local = await freePort();
  const remote = echo.address().port;
  await page.locator('#tn-local').fill(String(local));
  await page.locator('#tn-remote').fill(String(remote));
  // Enter submits; an empty name becomes "端口 " and the local port.
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/ui/tunnels/save')),
    page.locator('#tn-remote').press('Enter'),
  ]);
  assert.deepEqual(request.postDataJSON(), {
    name: '端口 ' + local, local_port: local, remote_port: remote, remote_host: '127.0.0.1', enabled: true,
  });
  await expectNotice(page, '端口映射已保存', 'ok');
  await page.locator('#modal-tunnel').waitFor({ state: 'hidden' });
  assert.equal(await page.locator('#tn-local').inputValue(), '');
  assert.equal(await page.locator('#tn-remote').inputValue(), '');

  const row = page.locator('#tunnel-list .tn-row', { hasText: '端口 ' + local });
  await row.waitFor();
  assert.match(await row.textContent(), new RegExp(`127\\.0\\.0\\.1:${local} → 127\\.0\\.0\\.1:${remote}`));
  assert.match(await row.textContent(), /运行中 · 连接 0 · ↑0 B ↓0 B/);

  // Stop: the state and the button change and the port closes.
  await row.getByRole('button', { name: '停止' }).click();
  await row.filter({ hasText: /已停止/ }).waitFor();
  await row.getByRole('button', { name: '启动' }).waitFor();
  await assert.rejects(connect(local));
  await row.getByRole('button', { name: '启动' }).click();
  await row.filter({ hasText: /运行中/ }).waitFor();

  // A connection through it: one open connection, bytes both ways.
  const sock = await connect(local);
  const payload = Buffer.alloc(5000, 7);
  assert.deepEqual(await roundTrip(sock, payload), payload);
  await reload(page);
  await row.filter({ hasText: /运行中 · 连接 1 · ↑4\.9 KB ↓4\.9 KB/ }).waitFor();
  sock.destroy();
  await waitFor('the connection closed', async () => {
    const list = await consoleJSON('/ui/tunnels');
    return list.tunnels.find((t) => t.local_port === local)?.active_conns === 0;
  });
  await reload(page);
  await row.filter({ hasText: /运行中 · 连接 0 · ↑4\.9 KB ↓4\.9 KB/ }).waitFor();

  // Delete asks with the tunnel's name.
  const questions = [];
  page.on('dialog', (d) => { questions.push(d.message()); d.accept(); });
  await row.getByRole('button', { name: '删除' }).click();
  await expectNotice(page, '已删除映射', 'ok');
  await row.waitFor({ state: 'detached' });
  assert.deepEqual(questions, [`删除映射「端口 ${local}」？`]);
  assert.deepEqual((await consoleJSON('/ui/tunnels')).tunnels.map((t) => t.id), preset.map((t) => t.id));
  await assert.rejects(connect(local));
});

test("a tunnel whose port is taken: the agent's refusal as a notice, the rule stopped", async () => {
  const page = await session.open();
  const taken = net.createServer().listen(0, '127.0.0.1');
  await new Promise((r) => taken.once('listening', r));
  try {
    const port = taken.address().port;
    await page.locator('#tab-tunnels').click();
    await page.locator('#tunnel-add').click();
    await page.locator('#tn-name').fill('taken');
    await page.locator('#tn-local').fill(String(port));
    await page.locator('#tn-remote').fill('9');
    const [response] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/ui/tunnels/save')),
      page.locator('#tn-save').click(),
    ]);
    const reply = await response.json();
    assert.equal(reply.ok, false);
    await expectNotice(page, reply.error, 'err');
    // A failed save leaves the dialog open with what was typed.
    assert.equal(await page.locator('#tn-name').inputValue(), 'taken');
    // The rule is stored all the same: its row is there at once, with why
    // it is stopped, before anything else reloads the list.
    const row = page.locator('#tunnel-list .tn-row', { hasText: 'taken' });
    await row.filter({ hasText: '已停止：' + reply.error }).waitFor();
    assert.ok(reply.error.startsWith(`本地端口 ${port} 监听失败: `), reply.error);
    // Trying again from the same dialog replaces that rule, never adds one.
    await page.locator('#tn-save').click();
    await expectNotice(page, reply.error, 'err');
    const stored = (await consoleJSON('/ui/tunnels')).tunnels.filter((t) => t.name === 'taken');
    assert.equal(stored.length, 1);
    await page.keyboard.press('Escape');
    await page.locator('#modal-tunnel').waitFor({ state: 'hidden' });
    await page.locator('#tab-tunnels').click();
    await row.filter({ hasText: /已停止/ }).waitFor();
    await row.getByRole('button', { name: '启动' }).waitFor();
    const view = (await consoleJSON('/ui/tunnels')).tunnels.find((t) => t.name === 'taken');
    await consoleJSON('/ui/tunnels/delete', { id: view.id });
  } finally {
    taken.close();
  }
});

test('a running tunnel whose target refuses shows the connect error in its row', async () => {
  const page = await session.open();
  const local = await freePort();
  const target = await freePort(); // nothing listens there
  const saved = await consoleJSON('/ui/tunnels/save', {
    name: 'refused', local_port: local, remote_port: target, remote_host: '127.0.0.1', enabled: true,
  });
  try {
    const sock = await connect(local);
    await new Promise((r) => sock.once('close', r));
    await page.locator('#tab-tunnels').click();
    const row = page.locator('#tunnel-list .tn-row', { hasText: 'refused' });
    await row.filter({ hasText: /运行中/ }).waitFor();
    await row.filter({ hasText: new RegExp(`最近错误：连接远端 127\\.0\\.0\\.1:${target} 失败: `) }).waitFor();
  } finally {
    await consoleJSON('/ui/tunnels/delete', { id: saved.tunnel.id });
  }
});

checkRequestsAndErrors(session);
