// The terminal tab runs commands on the peer and prints both streams and the
// exit line.
import assert from 'node:assert/strict';
import { before, test } from 'node:test';
import { checkRequestsAndErrors, useBrowser } from './lib.mjs';

const session = useBrowser();
// One page for the file: every case reads only the lines it added.
let page;

before(async () => {
  page = await session.open();
  await page.locator('#tab-term').click();
});

const ECHO = 'rgb(125, 211, 252)';
const ERROR = 'rgb(252, 165, 165)';
const TEXT = 'rgb(215, 227, 244)';

async function lines(page) {
  return page.locator('#term-out > *').evaluateAll((els) => els.map((e) => ({
    text: e.textContent, colour: getComputedStyle(e).color,
  })));
}

async function run(page, command, how) {
  const before = (await lines(page)).length;
  await page.locator('#term-input').fill(command);
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/ui/exec')),
    how === 'enter' ? page.locator('#term-input').press('Enter') : page.locator('#term-run').click(),
  ]);
  assert.deepEqual(request.postDataJSON(), { command: command.trim(), timeout_sec: 60 });
  assert.equal(await page.locator('#term-input').inputValue(), '', 'the input kept the command');
  // Wait for the meta or failure line that ends the reply.
  await page.waitForFunction((n) => {
    const all = [...document.querySelectorAll('#term-out > *')].slice(n);
    return all.some((e) => /^\[exit |^执行失败：/.test(e.textContent));
  }, before);
  return (await lines(page)).slice(before);
}

test('a command prints its output, its errors and the exit line', async () => {
  const out = await run(page, '  echo hello-e2e; echo oops-e2e >&2  ', 'enter');
  assert.equal(out.length, 4, JSON.stringify(out));
  assert.deepEqual(out[0], { text: '> echo hello-e2e; echo oops-e2e >&2', colour: ECHO });
  assert.match(out[1].text, /^hello-e2e\s*$/);
  assert.equal(out[1].colour, TEXT);
  assert.match(out[2].text, /^oops-e2e\s*$/);
  assert.equal(out[2].colour, ERROR);
  assert.match(out[3].text, /^\[exit 0 · \d+ms\]$/);
  assert.equal(out[3].colour, TEXT);
});

test('a silent command shows only the echo and the exit line', async () => {
  const out = await run(page, 'true', 'button');
  assert.deepEqual(out.map((l) => l.text.replace(/\d+ms/, 'Nms')), ['> true', '[exit 0 · Nms]']);
});

test('an empty command sends nothing; 清空 empties the output', async () => {
  await run(page, 'echo x', 'enter');
  let sent = 0;
  page.on('request', (r) => { if (r.url().endsWith('/ui/exec')) sent += 1; });
  await page.locator('#term-input').fill('   ');
  await page.locator('#term-input').press('Enter');
  await page.waitForTimeout(300);
  assert.equal(sent, 0);
  await page.locator('#term-clear').click();
  assert.equal(await page.locator('#term-out > *').count(), 0);
});

test('the output area scrolls to its end after a long output', async () => {
  await run(page, 'seq 1 400', 'enter');
  const gap = await page.locator('#term-out').evaluate((e) => e.scrollHeight - e.clientHeight - e.scrollTop);
  assert.ok(gap <= 2, `not at the end: ${gap} px left`);
});

checkRequestsAndErrors(session);
