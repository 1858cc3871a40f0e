// Only the owner gets in: the key opens the console once and the page then
// works through its cookie; without the key the page says how to get in; a
// page of another site can neither frame the console nor use it; the pairing
// view copies this machine's own token, and only on a click.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';
import { consoleJSON, env, expectNotice, useBrowser, waitFor } from './lib.mjs';

const session = useBrowser();
const KEY_TEXT = /控制台需要访问密钥/;

// Another site: a page on "localhost" at a port of its own (another host
// than the console's 127.0.0.1, so another site to the browser).
let attacker;
let attackerURL;
before(async () => {
  attacker = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><title>elsewhere</title>
<iframe id="frame" src="${env.consoleURL}/" width="800" height="600"></iframe>
<img id="shot" src="${env.consoleURL}/ui/peer/frame?w=320">
<script>
  window.posted = Promise.all([
    fetch('${env.consoleURL}/ui/quick-apps/delete', { method: 'POST', mode: 'no-cors', credentials: 'include',
      headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ id: new URLSearchParams(location.search).get('id') }) })
      .then(() => 'sent', (e) => 'refused: ' + e),
  ]);
</script>`);
  });
  await new Promise((r) => attacker.listen(0, '127.0.0.1', r));
  attackerURL = `http://localhost:${attacker.address().port}/`;
});
after(() => attacker?.close());

test('the key opens the console through a cookie the page then carries', async () => {
  const page = await session.open();
  assert.equal(new URL(page.url()).pathname, '/');
  assert.equal(new URL(page.url()).search, '', 'the key stays out of the address bar');
  const cookie = (await page.context().cookies()).find((c) => c.name === 'velkaro_console');
  assert.ok(cookie, 'no console cookie');
  assert.equal(cookie.value, env.consoleKey);
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');
  assert.equal(await page.locator('#key-required').count(), 0);
});

test('without the key, or with a wrong one, the page says how to get in', async () => {
  const page = await session.open({ withKey: false });
  await page.locator('#key-required').filter({ hasText: KEY_TEXT }).waitFor();
  const wrong = await page.goto(env.consoleURL + '/?key=' + '0'.repeat(64));
  assert.equal(wrong.status(), 401);
  assert.match(await wrong.text(), KEY_TEXT);
  assert.equal((await page.context().cookies()).length, 0);
});

test('a page of another site can neither frame nor drive the console', async () => {
  const saved = await consoleJSON('/ui/quick-apps/save', { name: 'keep-me', target: 'notepad.exe', icon: '🚀', args: [] });
  assert.equal(saved.ok, true);
  const page = await session.open();  // the owner's cookie is in this browser
  await page.goto(attackerURL + '?id=' + encodeURIComponent(saved.app.id));
  assert.match(await page.evaluate(() => window.posted.then((r) => r.join())), /sent|refused/);
  // The frame shows no console: the browser refused to render it.
  const frame = page.frames().find((f) => f !== page.mainFrame());
  await waitFor('the frame settles', async () => frame.url() !== 'about:blank');
  assert.equal(await frame.locator('#conn-text').count().catch(() => 0), 0);
  // The picture was refused.
  await waitFor('the picture fails', () => page.evaluate(() => {
    const img = document.getElementById('shot');
    return img.complete && img.naturalWidth === 0;
  }));
  // And the quick app is still there.
  const apps = (await consoleJSON('/ui/quick-apps')).apps;
  assert.ok(apps.some((a) => a.id === saved.app.id), 'the other site deleted a quick app');
  await consoleJSON('/ui/quick-apps/delete', { id: saved.app.id });
});

test('the pairing view shows this address and copies this machine\'s own token on a click', async () => {
  const page = await session.open({ permissions: ['clipboard-read', 'clipboard-write'] });
  await page.locator('#nav-pair').click();
  await page.locator('#pair-addr').filter({ hasText: /:\d+$/ }).waitFor();
  await page.locator('#pair-copy-token').click();
  await expectNotice(page, '已复制本机访问令牌', 'ok');
  const own = (await consoleJSON('/ui/pairing/token', {})).token;
  assert.ok(own);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), own);
});
