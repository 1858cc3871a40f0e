// The file panel against the peer's real folders: the top level, browsing,
// uploads with their progress and their cancel, a download and a pull into
// the receive folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { before, test } from 'node:test';
import {
  checkRequestsAndErrors, consoleJSON, env, expectNotice, notice, randomFile, sha256, useBrowser, waitFor,
} from './lib.mjs';

const session = useBrowser();
const share = path.join(env.peerRoot, 'e2e-share');
const sub = path.join(share, 'sub');

// One page for the file, opened fresh: the first case checks what it shows
// at start-up.
let page;

before(async () => {
  page = await session.open();
  fs.mkdirSync(sub, { recursive: true });
  fs.writeFileSync(path.join(share, 'hello.txt'), 'hello world');
  randomFile(path.join(share, 'blob.bin'), 300 * 1024 + 7);
  fs.writeFileSync(path.join(sub, 'inner.txt'), 'inside');
});

// A folder arrives as its ZIP archive: the text of the entry ending in name.
function zipEntry(zip, name) {
  const script = 'import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n' +
    'print(z.read(next(n for n in z.namelist() if n.endswith(sys.argv[2]))).decode(), end="")';
  return execFileSync('python3', ['-c', script, zip, name], { encoding: 'utf8', timeout: 10000 });
}

function rows(page) {
  return page.locator('#fs-list .fs-row');
}

function row(page, name) {
  return rows(page).filter({ has: page.locator('.fs-name', { hasText: new RegExp(`^${name}$`) }) });
}

// The listing has arrived (not the loading line, not empty).
async function listed(page) {
  await page.waitForFunction(() => {
    const list = document.getElementById('fs-list');
    return list.children.length > 0 && !list.textContent.includes('加载中…');
  });
}

async function browse(page, folder) {
  // The page's own first listing must not land on top of this one.
  await listed(page);
  await page.locator('#fs-path').fill(folder);
  await page.locator('#fs-path').press('Enter');
  await page.waitForFunction((want) => document.getElementById('fs-path').value === want, folder);
  await listed(page);
}

test('the top level lists what the peer offers, in its order; 上级 there does nothing', async () => {
  const top = await consoleJSON('/ui/peer/list?path=');
  assert.ok(top.entries.length > 0, 'the peer offers no starting places');
  await rows(page).first().waitFor();
  const names = await page.locator('#fs-list .fs-name').allTextContents();
  assert.deepEqual(names, top.entries.map((e) => e.name));
  const titles = await page.locator('#fs-list .fs-name').evaluateAll((els) => els.map((e) => e.title));
  assert.deepEqual(titles, top.entries.map((e) => e.path));
  assert.equal(await page.locator('#fs-path').inputValue(), '');
  assert.equal(await page.locator('#fs-tag').textContent(), '双向');

  let listed = 0;
  page.on('request', (r) => { if (r.url().includes('/ui/peer/list')) listed += 1; });
  await page.locator('#fs-up').click();
  await page.waitForTimeout(300);
  assert.equal(listed, 0);
});

test('browse into a folder, open a subfolder and go back up', async () => {
  await browse(page, share);
  assert.deepEqual((await page.locator('#fs-list .fs-name').allTextContents()).sort(), ['blob.bin', 'hello.txt', 'sub']);
  assert.match(await row(page, 'hello.txt').textContent(), /11 B/);
  assert.match(await row(page, 'blob.bin').textContent(), /300\.0 KB|300 KB/);
  assert.match(await row(page, 'sub').textContent(), /文件夹/);
  assert.equal(await row(page, 'sub').locator('a', { hasText: '下载' }).count(), 0, 'a folder offers a download link');
  await row(page, 'sub').getByRole('button', { name: '打开' }).click();
  await page.locator('#fs-list .fs-name', { hasText: /^inner\.txt$/ }).waitFor();
  assert.equal(await page.locator('#fs-path').inputValue(), sub);
  await page.locator('#fs-up').click();
  await row(page, 'sub').waitFor();
  assert.equal(await page.locator('#fs-path').inputValue(), share);
});

test('a listing that answers late does not replace the newer one', async () => {
  await browse(page, share);
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const slowPath = '/ui/peer/list?path=' + encodeURIComponent(sub);
  await page.route((url) => url.pathname + url.search === slowPath, async (route) => {
    await held;
    await route.continue();
  });
  try {
    await page.locator('#fs-path').fill(sub);
    await page.locator('#fs-path').press('Enter');
    await page.locator('#fs-path').fill(share);
    await page.locator('#fs-path').press('Enter');
    await row(page, 'hello.txt').waitFor();
    const late = page.waitForResponse((r) => r.url().endsWith(slowPath));
    release();
    await late;
    await page.waitForTimeout(200);
    assert.equal(await page.locator('#fs-path').inputValue(), share);
    assert.deepEqual((await page.locator('#fs-list .fs-name').allTextContents()).sort(), ['blob.bin', 'hello.txt', 'sub']);
  } finally {
    await page.unrouteAll();
  }
});

test('a listing the peer refuses shows its error in the list', async () => {
  const missing = path.join(share, 'no-such-folder');
  const reply = await consoleJSON('/ui/peer/list?path=' + encodeURIComponent(missing));
  assert.equal(reply.ok, false);
  await page.locator('#fs-path').fill(missing);
  await page.locator('#fs-browse').click();
  await page.locator('#fs-list').filter({ hasText: '读取失败：' + reply.error }).waitFor();
  assert.equal(await notice(page, reply.error).count(), 0, 'the listing error also became a notice');
});

test('three files upload at once into the folder shown, with progress and one completion notice', async () => {
  await browse(page, share);
  const local = path.join(env.localRoot, 'to-upload');
  const files = [randomFile(path.join(local, 'big.bin'), 24 * 1024 * 1024), randomFile(path.join(local, 'small.bin'), 1000),
    randomFile(path.join(local, '名字 with space.txt'), 10)];
  // Slow the uploads down so that the bar has something to show.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 16 * 1024 * 1024,
  });
  // Every width the bar takes, and whether its box is shown at the time.
  await page.evaluate(() => {
    window.__progress = [];
    const bar = document.getElementById('fs-progress-bar');
    const box = document.getElementById('fs-progress');
    new MutationObserver(() => {
      window.__progress.push({ width: bar.style.width, shown: box.offsetParent !== null });
    }).observe(bar, { attributes: true, attributeFilter: ['style'] });
  });
  const uploads = [];
  page.on('request', (r) => { if (r.url().includes('/ui/upload')) uploads.push(r.url()); });
  await page.locator('#fs-input').setInputFiles(files);
  await expectNotice(page, '上传完成（3 个文件）', 'ok');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1,
  });

  assert.equal(uploads.length, 3);
  for (const url of uploads) assert.equal(new URL(url).searchParams.get('dir'), share);
  for (const file of files) {
    const landed = path.join(share, path.basename(file));
    assert.ok(fs.existsSync(landed), landed);
    assert.equal(sha256(landed), sha256(file), path.basename(file));
  }
  const progress = await page.evaluate(() => window.__progress);
  const percents = progress.map((p) => parseFloat(p.width)).filter((n) => !Number.isNaN(n));
  assert.ok(percents.some((n) => n > 0 && n < 100), 'no progress between 0 and 100 %: ' + JSON.stringify(progress));
  assert.ok(percents.every((n) => Number.isInteger(n)), 'not whole percents: ' + JSON.stringify(percents));
  assert.ok(progress.every((p) => p.shown || parseFloat(p.width) === 0), 'the bar moved while hidden');
  // The bar hides after the batch and the folder is listed again.
  await page.locator('#fs-progress').waitFor({ state: 'hidden', timeout: 3000 });
  await row(page, 'big.bin').waitFor();
  assert.match(await row(page, 'big.bin').textContent(), /24\.0 MB|24 MB/);
  assert.equal(await notice(page, '上传完成（3 个文件）').count(), 1);
  assert.equal(await page.locator('#toasts > *', { hasText: '上传失败' }).count(), 0);
});

test('an upload shows its share and rate, and a cancelled one leaves nothing on the peer', async () => {
  const target = path.join(share, 'cancelled');
  fs.mkdirSync(target, { recursive: true });
  await browse(page, target);
  const file = randomFile(path.join(env.localRoot, 'to-cancel', 'cancel.bin'), 48 * 1024 * 1024);
  // Slow enough that the upload is still running when it is cancelled.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 4 * 1024 * 1024,
  });
  try {
    await page.locator('#fs-input').setInputFiles([file]);
    const line = page.locator('#fs-upload-text');
    await line.filter({ hasText: /^上传中 ([1-9]|[1-9]\d)% · \d+(\.\d)? (KB|MB)\/s$/ }).waitFor();
    const [, percent] = (await line.textContent()).match(/^上传中 (\d+)%/);
    assert.equal(await page.locator('#fs-progress-bar').evaluate((e) => e.style.width), percent + '%');
    // The peer is receiving it by now.
    await waitFor('the upload reaching the peer', () => fs.readdirSync(target).length > 0);
    await page.locator('#fs-upload-cancel').click();
    await expectNotice(page, '已取消上传', 'plain');
    assert.equal(await page.locator('#fs-progress').isVisible(), false);
    assert.equal(await page.locator('#fs-upload-info').isVisible(), false);
    // The connection broke off, so the peer removed what it had started.
    await waitFor('the peer dropping the partial upload', () => fs.readdirSync(target).length === 0);
    const listing = await consoleJSON('/ui/peer/list?path=' + encodeURIComponent(target));
    assert.deepEqual(listing.entries, []);
    assert.equal(await page.locator('#fs-list').textContent(), '空目录');
    assert.equal(await page.locator('#toasts > *', { hasText: /上传失败|上传网络错误/ }).count(), 0);
  } finally {
    await cdp.send('Network.emulateNetworkConditions', {
      offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1,
    });
  }
});

test('a file downloads with its own name and bytes', async () => {
  await browse(page, share);
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    row(page, 'blob.bin').locator('a', { hasText: '下载' }).click(),
  ]);
  assert.equal(download.suggestedFilename(), 'blob.bin');
  const saved = path.join(env.localRoot, 'downloaded.bin');
  await download.saveAs(saved);
  assert.equal(sha256(saved), sha256(path.join(share, 'blob.bin')));
});

test('拉取到本机 puts a file, and a folder as its archive, into the receive folder', async () => {
  const recvDir = (await consoleJSON('/ui/status')).recv_dir;
  await browse(page, share);
  const cases = [
    ['blob.bin', path.join(share, 'blob.bin'), 'blob.bin'],
    ['sub', path.join(sub, 'inner.txt'), 'sub.zip'],
  ];
  for (const [name, source, landed] of cases) {
    const button = row(page, name).getByRole('button', { name: '拉取到本机' });
    const [request] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/ui/peer/pull')),
      button.click(),
    ]);
    assert.deepEqual(request.postDataJSON(), { path: path.join(share, name), is_dir: name === 'sub' });
    await expectNotice(page, '已拉取到 ' + recvDir, 'ok');
    const target = path.join(recvDir, landed);
    await waitFor(target, () => fs.existsSync(target));
    if (landed.endsWith('.zip')) assert.equal(zipEntry(target, 'inner.txt'), fs.readFileSync(source, 'utf8'));
    else assert.equal(sha256(target), sha256(source), name);
    assert.equal(await button.isEnabled(), true, 'the button stays disabled after the pull');
  }
});

checkRequestsAndErrors(session);
