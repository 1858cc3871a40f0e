// The account dialog against a real hub: form checks, registration with an
// invite code, log-out, a refused password and a log-in submitted by Enter.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { checkRequestsAndErrors, consoleJSON, env, expectNotice, notice, useBrowser } from './lib.mjs';

const session = useBrowser();
const USER = 'e2euser';
const PASSWORD = 'pw-123456';
const NICKNAME = '书房电脑';

// The account's devices as the hub lists them, read with a login of our own.
async function hubDeviceNames() {
  const post = (path, body, token) => fetch(env.hubURL + path, {
    method: body ? 'POST' : 'GET',
    headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: 'Bearer ' + token } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  }).then((r) => r.json());
  const { token } = await post('/api/auth/login', { username: USER, password: PASSWORD });
  const { devices } = await post('/api/devices', null, token);
  return devices.map((d) => d.name);
}

async function openAccount(page, tab) {
  await page.locator('#btn-account').click();
  await page.locator('#modal-account').waitFor({ state: 'visible' });
  await page.locator(tab === 'register' ? '#acc-tab-register' : '#acc-tab-login').click();
}

async function expectLoggedOut(page) {
  await page.locator('#account-label').filter({ hasText: /^未登录$/ }).waitFor();
  assert.equal(await page.locator('#account-avatar').textContent(), 'V');
}

test('register with an invite code, log out, and log in again by Enter', async () => {
  const page = await session.open();
  await expectLoggedOut(page);
  await openAccount(page, 'register');
  assert.equal(await page.locator('#acc-submit').textContent(), '注册并登录');
  assert.equal(await page.locator('#acc-invite').isVisible(), true);
  assert.equal(await page.locator('#acc-logout').isVisible(), false);

  // Form checks come before any request, invite code first.
  let posted = 0;
  page.on('request', (r) => { if (r.url().includes('/ui/account/')) posted += 1; });
  await page.locator('#acc-hub').fill(env.hubURL);
  await page.locator('#acc-user').fill(USER);
  await page.locator('#acc-pass').fill(PASSWORD);
  await page.locator('#acc-submit').click();
  await expectNotice(page, '请输入邀请码', 'err');
  await page.locator('#acc-invite').fill(env.hubInvite);
  await page.locator('#acc-user').fill('   ');
  await page.locator('#acc-submit').click();
  await expectNotice(page, '请输入用户名与密码', 'err');
  assert.equal(posted, 0);

  await page.locator('#acc-user').fill(`  ${USER}  `);
  await page.locator('#acc-nick').fill(`  ${NICKNAME} `);
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/ui/account/register')),
    page.locator('#acc-submit').click(),
  ]);
  assert.deepEqual(request.postDataJSON(),
    { hub_url: env.hubURL, username: USER, password: PASSWORD, invite_code: env.hubInvite, device_name: NICKNAME });
  await expectNotice(page, '注册成功，已自动登录', 'ok');
  await page.locator('#modal-account').waitFor({ state: 'hidden' });
  await page.locator('#account-label').filter({ hasText: new RegExp(`^${USER}$`) }).waitFor();
  assert.equal(await page.locator('#account-avatar').textContent(), 'E');
  const account = (await consoleJSON('/ui/account')).account;
  assert.equal(account.logged_in, true);
  assert.equal(account.username, USER);
  // The nickname names this device: in the account dialog and at the hub.
  assert.equal(account.device_name, NICKNAME);
  assert.deepEqual(await hubDeviceNames(), [NICKNAME]);
  await page.locator('#btn-account').click();
  await page.locator('#acc-device').filter({ hasText: `本机设备名称：${NICKNAME}` }).waitFor();
  await page.keyboard.press('Escape');
  await page.locator('#modal-account').waitFor({ state: 'hidden' });

  // Log out from the dialog.
  await page.locator('#btn-account').click();
  await page.locator('#acc-logout').click();
  await expectNotice(page, '已退出登录', 'ok');
  await page.locator('#modal-account').waitFor({ state: 'hidden' });
  await expectLoggedOut(page);
  assert.equal((await consoleJSON('/ui/account')).account.logged_in, false);

  // A wrong password: the hub's refusal as a notice, still logged out.
  await openAccount(page, 'login');
  assert.equal(await page.locator('#acc-submit').textContent(), '登录');
  assert.equal(await page.locator('#acc-invite').isVisible(), false);
  assert.equal(await page.locator('#acc-hub').inputValue(), env.hubURL);
  await page.locator('#acc-user').fill(USER);
  await page.locator('#acc-pass').fill('wrong-password');
  const [refused] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/ui/account/login')),
    page.locator('#acc-submit').click(),
  ]);
  const reason = (await refused.json()).error;
  assert.ok(reason, 'the refusal carries no error text');
  await expectNotice(page, reason, 'err');
  assert.equal(await page.locator('#modal-account').isVisible(), true);
  assert.equal(await page.locator('#acc-submit').isEnabled(), true, 'the button stayed disabled');
  assert.equal(await notice(page, '登录成功').count(), 0);

  // The right password, submitted by Enter in the password field.
  await page.locator('#acc-pass').fill(PASSWORD);
  await page.locator('#acc-pass').press('Enter');
  await expectNotice(page, '登录成功', 'ok');
  await page.locator('#modal-account').waitFor({ state: 'hidden' });
  await page.locator('#account-label').filter({ hasText: new RegExp(`^${USER}$`) }).waitFor();

  // A reload shows the account from the agent, not from the page.
  await page.reload();
  await page.locator('#account-label').filter({ hasText: new RegExp(`^${USER}$`) }).waitFor();
  await page.locator('#btn-account').click();
  await page.locator('#acc-logout').waitFor({ state: 'visible' });
  await page.locator('#acc-logout').click();
  await expectNotice(page, '已退出登录', 'ok');
  await expectLoggedOut(page);
});

checkRequestsAndErrors(session);
