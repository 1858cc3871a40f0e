'use strict';

/* ===== Page state ===== */

const VIEWS = ['view-device', 'view-all-devices', 'view-network', 'view-clipboard'];
const TABS = ['files', 'watch', 'term', 'tunnels', 'more'];

// Watch stream presets: picture width and JPEG quality.
const QUALITY = {
  low: { w: 960, q: 55 },
  mid: { w: 1280, q: 65 },
  sharp: { w: 1600, q: 72 },
  high: { w: 1920, q: 85 },
};

const state = {
  view: 'view-device',
  tab: 'files',
  devices: [],
  activeId: '',
  hostname: '',
  recvDir: '',
  clipEnabled: true,
  fsPath: '',
  fsParent: '',
  watchOn: false,
  lastRemoteClip: '',
  lastLocalClip: '',
  screenW: 0,
  screenH: 0,
  heroTimer: 0,
  watchQuality: 'mid',
  watchFps: '24',
  moveInFlight: false,
  pendingMove: null,
  appVersion: '1.0.1',
  appBuild: 0,
  updateInfo: null,
  applying: false,
  devicesLoaded: false,
  peerInfo: null,
  pulls: 0,
};

const $ = (id) => document.getElementById(id);

// Creates an element with an optional class and text.
function el(tag, cls, text) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function button(text, cls, onClick) {
  const b = el('button', 'btn ' + (cls || ''), text);
  b.type = 'button';
  b.addEventListener('click', onClick);
  return b;
}

function show(node, visible) {
  node.classList.toggle('hidden', !visible);
}

/* ===== Requests, notices and formatters ===== */

// Sends one JSON call and returns the HTTP status and the parsed reply ({} when not JSON).
async function apiRaw(path, body) {
  const opts = body === undefined ? {} : {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  };
  const res = await fetch(path, opts);
  let data = {};
  try {
    data = JSON.parse(await res.text());
  } catch (e) {
    data = {};
  }
  if (!data || typeof data !== 'object') data = {};
  if (res.status === 401 && res.headers.get('WWW-Authenticate') === 'X-Console-Key') showKeyRequired(data.error);
  return { status: res.status, data };
}

// The console refused the page for want of its key: nothing else works until
// the owner opens the console again from the tray or a second start.
function showKeyRequired(message) {
  if ($('key-required')) return;
  const box = el('div', 'key-required', message || '控制台需要访问密钥');
  box.id = 'key-required';
  box.setAttribute('role', 'alert');
  document.body.appendChild(box);
}

function replyError(status, data) {
  if (status < 200 || status > 299) return data.error || data.message || 'HTTP ' + status;
  if (data.ok === false) return data.error || '操作失败';
  return '';
}

async function api(path, body) {
  const { status, data } = await apiRaw(path, body);
  const message = replyError(status, data);
  if (message) throw new Error(message);
  return data;
}

function toast(message, kind) {
  const box = el('div', 'toast' + (kind ? ' ' + kind : ''), message);
  $('toasts').appendChild(box);
  setTimeout(() => {
    box.classList.add('fade');
    setTimeout(() => box.remove(), 220);
  }, 3200);
}

function fail(error) {
  toast(error && error.message ? error.message : String(error), 'err');
}

function fmtBytes(n) {
  let v = Number(n);
  if (!Number.isFinite(v) || v <= 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  let text;
  if (i === 0) text = String(Math.round(v));
  else text = v < 10 ? v.toFixed(1) : String(Math.round(v));
  return text + ' ' + units[i];
}

function fmtTime(v) {
  if (v === undefined || v === null || v === '') return '';
  let date;
  const numeric = typeof v === 'number' || (typeof v === 'string' && v.trim() !== '' && !isNaN(Number(v)));
  if (numeric) {
    const n = Number(v);
    date = new Date(n > 1e12 ? n : n * 1000);
  } else {
    date = new Date(String(v));
  }
  if (isNaN(date.getTime())) return String(v);
  return date.toLocaleString('zh-CN', { hour12: false });
}

/* ===== Devices: helpers ===== */

function activeDevice() {
  return state.devices.find((d) => d.id === state.activeId) || state.devices.find((d) => d.active) || null;
}

function deviceName(d) {
  return d.name || d.id;
}

function deviceAddr(d) {
  return d.easytier_ip || d.addr || '--';
}

function rttText(d) {
  return d && d.online ? d.rtt_ms + 'ms' : '--ms';
}

// A device that answers but refuses our token is not offline: the user has
// a token to fix, not a machine to switch on.
const TOKEN_REFUSED = '令牌错误';

function tokenRefused(error) {
  return /^HTTP 401\b/.test(error || '');
}

// The peer API's own refusal of our token, as the file panel meets it.
function peerErrorText(message) {
  return message === 'unauthorized' ? TOKEN_REFUSED + '，请核对该设备的访问令牌（unauthorized）' : message;
}

function stateText(d) {
  if (d && d.online) return '在线';
  return d && tokenRefused(d.error) ? TOKEN_REFUSED : '离线';
}

function onlineDot(online) {
  return el('span', 'dot' + (online ? ' on' : ''));
}

/* ===== Views and tabs ===== */

function showView(id) {
  if (!VIEWS.includes(id)) id = 'view-device';
  state.view = id;
  for (const v of VIEWS) show($(v), v === id);
  document.querySelectorAll('.nav-item[data-view]').forEach((n) => n.classList.toggle('active', n.dataset.view === id));
  releaseWatch();
  clearHero();
  if (location.hash !== '#' + id) location.hash = id;
  $('main').scrollTop = 0;
  if (id === 'view-all-devices') refreshDevices();
  else if (id === 'view-network') refreshTopo();
  else if (id === 'view-clipboard') loadClipboardPair();
  else {
    loadQuickApps();
    loadTunnels();
    if (state.tab === 'watch') startWatch();
    else refreshHero();
  }
}

function setTab(name) {
  if (!TABS.includes(name)) name = 'files';
  state.tab = name;
  for (const t of TABS) {
    const on = t === name;
    $('tab-' + t).classList.toggle('active', on);
    $('tab-' + t).setAttribute('aria-selected', on ? 'true' : 'false');
    show($('panel-' + t), on);
  }
  if (name === 'watch') startWatch();
  else releaseWatch();
  clearHero();
  if (state.view === 'view-device' && name !== 'watch') refreshHero();
  if (name === 'files' && !state.fsPath) loadFiles('');
  else if (name === 'tunnels') loadTunnels();
  else if (name === 'more') loadQuickApps();
}

function showDeviceTab(name) {
  if (state.view !== 'view-device') showView('view-device');
  setTab(name);
}

// Narrow windows hide the left column; the top bar's 导航 button slides it
// in over the page, and any choice in it, the backdrop or Escape puts it away.
function toggleNav(open) {
  const layout = $('layout');
  const on = open === undefined ? !layout.classList.contains('nav-open') : open;
  layout.classList.toggle('nav-open', on);
  $('btn-nav').setAttribute('aria-expanded', on ? 'true' : 'false');
}

function bindNav() {
  $('btn-nav').addEventListener('click', () => toggleNav());
  $('nav-scrim').addEventListener('click', () => toggleNav(false));
  $('sidenav').addEventListener('click', (e) => {
    if (e.target.closest('.nav-item')) toggleNav(false);
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') toggleNav(false);
  });
}

/* ===== Top bar: status pill and notifications ===== */

function setConn(cls, text) {
  const pill = $('conn-pill');
  pill.classList.remove('online', 'offline');
  pill.classList.add(cls);
  $('conn-text').textContent = text;
}

function showVersion() {
  const v = 'v' + state.appVersion;
  $('ver-badge').textContent = v;
  $('set-version').textContent = v + (state.appBuild ? '（构建 ' + state.appBuild + '）' : '');
}

// The local half of a status reply: the clipboard switch, the receive
// folder and the version.
function applyLocalStatus(s) {
  if (typeof s.clip_enabled === 'boolean') state.clipEnabled = s.clip_enabled;
  if (s.recv_dir) state.recvDir = s.recv_dir;
  if (s.app_version) {
    state.appVersion = s.app_version;
    state.appBuild = s.app_build || 0;
    showVersion();
  }
}

async function refreshStatus() {
  let s;
  try {
    s = await api('/ui/status');
  } catch (e) {
    setConn('offline', '未连接');
    return;
  }
  applyLocalStatus(s);
  setConn(s.peer_online ? 'online' : 'offline', s.peer_online ? '在线' : tokenRefused(s.peer_error) ? TOKEN_REFUSED : '离线');
  syncClipSwitches();
  renderNotices(Array.isArray(s.events) ? s.events : []);
  if (typeof s.peer_rtt_ms === 'number' && s.peer_rtt_ms > 0) {
    $('dev-rtt').textContent = s.peer_rtt_ms + 'ms';
    $('nav-current-rtt').textContent = s.peer_rtt_ms + 'ms';
  }
  state.peerInfo = s.peer_info || null;
  renderTransfers(s.transfers);
  const info = s.peer_info || {};
  const w = info.screen_w || info.width;
  const h = info.screen_h || info.height;
  if (w > 0) state.screenW = w;
  if (h > 0) state.screenH = h;
  if (state.screenW && state.screenH) $('dev-res').textContent = state.screenW + '×' + state.screenH;
}

const EVENT_ICONS = { send: '📤', recv: '📥', upload: '⬆', download: '⬇', error: '⚠', skip: '⏸' };

function isClipEvent(ev) {
  return /text|clip/i.test(ev.kind || '');
}

function renderNotices(events) {
  const badge = $('bell-badge');
  badge.textContent = String(Math.min(events.length, 99));
  show(badge, events.length > 0);
  const list = $('notice-list');
  list.replaceChildren();
  if (events.length === 0) list.appendChild(el('div', 'empty', '暂无通知'));
  for (const ev of events.slice(0, 12)) {
    const row = el('div', 'notice-row' + (ev.direction === 'error' ? ' error' : ''));
    row.appendChild(el('span', 'n-icon', EVENT_ICONS[ev.direction] || '🔔'));
    const body = el('div', 'n-body');
    body.appendChild(el('b', '', ev.kind || '事件'));
    body.appendChild(el('p', '', ev.summary || ''));
    body.appendChild(el('small', '', fmtTime(ev.time) || ev.time || ''));
    row.appendChild(body);
    list.appendChild(row);
  }
  const clip = events.find((ev) => ev.direction === 'recv' && isClipEvent(ev));
  if (clip) {
    state.lastRemoteClip = clip.summary || '';
    $('drawer-clip').textContent = state.lastRemoteClip;
  }
}

function toggleDrawer(open) {
  const drawer = $('drawer');
  const on = open === undefined ? !drawer.classList.contains('open') : open;
  drawer.classList.toggle('open', on);
  drawer.setAttribute('aria-hidden', on ? 'false' : 'true');
  $('btn-bell').setAttribute('aria-expanded', on ? 'true' : 'false');
}

/* ===== Device list, cards and header ===== */

async function refreshDevices() {
  let r;
  try {
    r = await api('/ui/devices');
  } catch (e) {
    fail(e);
    return;
  }
  state.devices = Array.isArray(r.devices) ? r.devices : [];
  state.devicesLoaded = true;
  state.activeId = r.active_peer_id || '';
  state.hostname = r.hostname || '';
  if (r.recv_dir) state.recvDir = r.recv_dir;
  if (typeof r.clip_enabled === 'boolean') state.clipEnabled = r.clip_enabled;
  renderNavDevices();
  renderDeviceCards();
  renderDeviceHeader();
  syncClipSwitches();
}

function renderNavDevices() {
  document.querySelectorAll('.nav-device').forEach((n) => n.remove());
  const active = activeDevice();
  const current = $('nav-current');
  show(current, state.devices.length === 0);
  $('nav-current-name').textContent = (active && active.name) || state.hostname || '本机设备';
  $('nav-current-rtt').textContent = rttText(active);
  $('nav-current-dot').classList.toggle('on', !!(active && active.online));
  $('nav-topo-dot').classList.toggle('on', state.devices.some((d) => d.online));
  const anchor = $('nav-all-devices');
  state.devices.forEach((d) => {
    const item = el('button', 'nav-item nav-device' + (active && d.id === active.id ? ' current' : ''));
    item.type = 'button';
    item.dataset.id = d.id;
    item.title = deviceName(d);
    item.appendChild(onlineDot(d.online));
    item.appendChild(el('span', 'nav-label', deviceName(d)));
    item.appendChild(el('span', 'nav-meta', d.online ? d.rtt_ms + 'ms' : stateText(d)));
    item.addEventListener('click', () => selectDevice(d.id));
    anchor.before(item);
  });
}

function renderDeviceCards() {
  const grid = $('dev-grid');
  grid.querySelectorAll('.dev-card:not(.add)').forEach((n) => n.remove());
  const active = activeDevice();
  const addCard = $('dev-add-card');
  state.devices.forEach((d) => {
    const card = el('div', 'dev-card' + (active && d.id === active.id ? ' current' : ''));
    card.dataset.id = d.id;
    const head = el('div', 'dev-card-head');
    head.appendChild(onlineDot(d.online));
    head.appendChild(el('b', 'grow', deviceName(d)));
    if (active && d.id === active.id) head.appendChild(el('span', 'tag', '当前'));
    card.appendChild(head);
    card.appendChild(el('div', 'line', '地址：' + deviceAddr(d)));
    if (d.hostname) card.appendChild(el('div', 'line', '主机：' + d.hostname));
    if (d.screen_w && d.screen_h) card.appendChild(el('div', 'line', '分辨率：' + d.screen_w + '×' + d.screen_h));
    card.appendChild(el('div', 'line' + (d.online ? ' ok' : tokenRefused(d.error) ? ' warn' : ' muted'),
      d.online ? '在线 · ' + d.rtt_ms + 'ms' : tokenRefused(d.error) ? TOKEN_REFUSED + ' · 请核对该设备的访问令牌' : '离线'));
    const actions = el('div', 'row');
    actions.appendChild(button('进入', 'primary small', () => selectDevice(d.id)));
    actions.appendChild(button('删除', 'small', () => deleteDevice(d)));
    card.appendChild(actions);
    grid.insertBefore(card, addCard);
  });
}

function renderDeviceHeader() {
  const d = activeDevice();
  $('dev-title').textContent = (d && d.name) || state.hostname || '本机设备';
  const online = !!(d && d.online);
  const pill = $('dev-status');
  pill.textContent = stateText(d);
  pill.classList.toggle('on', online);
  pill.classList.toggle('off', !online);
  $('dev-ip').textContent = d ? deviceAddr(d) : '--';
  $('dev-rtt').textContent = rttText(d);
  if (d && d.screen_w && d.screen_h) {
    state.screenW = d.screen_w;
    state.screenH = d.screen_h;
  }
  $('dev-res').textContent = state.screenW && state.screenH ? state.screenW + '×' + state.screenH : '--';
  $('fs-tag').textContent = d ? '双向' : '本地';
}

async function selectDevice(id) {
  releaseWatch();
  clearHero();
  try {
    await api('/ui/devices/select', { id });
  } catch (e) {
    fail(e);
    return;
  }
  state.activeId = id;
  state.fsPath = '';
  state.fsParent = '';
  $('fs-path').value = '';
  toast('已切换设备', 'ok');
  await refreshDevices();
  showView('view-device');
  setTab('files');
}

async function deleteDevice(d) {
  if (!confirm('确定删除设备「' + deviceName(d) + '」？')) return;
  try {
    await api('/ui/devices/delete', { id: d.id });
    toast('已删除设备', 'ok');
  } catch (e) {
    fail(e);
    return;
  }
  refreshDevices();
}

async function saveDevice(ev) {
  ev.preventDefault();
  const addr = $('dev-addr').value.trim();
  if (!addr) {
    toast('请填写设备地址', 'err');
    return;
  }
  const body = {
    id: $('dev-id').value.trim(),
    name: $('dev-name').value.trim() || addr,
    addr,
    token: $('dev-token').value.trim(),
  };
  try {
    await api('/ui/devices/save', body);
  } catch (e) {
    fail(e);
    return;
  }
  closeModal('modal-add-device');
  for (const f of ['dev-name', 'dev-addr', 'dev-id', 'dev-token']) $(f).value = '';
  toast('设备已保存', 'ok');
  await refreshDevices();
  showView('view-all-devices');
}

async function syncDevices() {
  try {
    await api('/ui/account/sync', {});
  } catch (e) {
    fail(e);
    return;
  }
  toast('设备列表已同步', 'ok');
  await refreshDevices();
  refreshTopo();
}

/* ===== Dialogs ===== */

function openModal(id) {
  const modal = $(id);
  show(modal, true);
  const first = modal.querySelector('input:not([readonly]):not([type=hidden]), button.primary:not(:disabled)');
  if (first) first.focus();
}

function closeModal(id) {
  show($(id), false);
}

function closeAllModals() {
  document.querySelectorAll('.modal').forEach((m) => show(m, false));
}

/* ===== Account ===== */

let accTab = 'login';

async function loadAccount() {
  let acc;
  try {
    acc = (await api('/ui/account')).account || {};
  } catch (e) {
    fail(e);
    return;
  }
  const name = acc.username || '';
  $('account-label').textContent = acc.logged_in ? name || '已登录' : '未登录';
  $('account-avatar').textContent = acc.logged_in && name ? name.charAt(0).toUpperCase() : 'V';
  show($('acc-logout'), !!acc.logged_in);
  // The name this machine has on the hub, which a nickname at registration sets.
  $('acc-device').textContent = '本机设备名称：' + (acc.device_name || '');
  show($('acc-device'), !!(acc.logged_in && acc.device_name));
  if (acc.hub_url) $('acc-hub').value = acc.hub_url;
}

function setAccountTab(tab) {
  accTab = tab;
  const reg = tab === 'register';
  $('acc-tab-login').classList.toggle('active', !reg);
  $('acc-tab-register').classList.toggle('active', reg);
  $('acc-tab-login').setAttribute('aria-selected', reg ? 'false' : 'true');
  $('acc-tab-register').setAttribute('aria-selected', reg ? 'true' : 'false');
  show($('acc-reg-note'), reg);
  show($('acc-invite-field'), reg);
  show($('acc-nick-field'), reg);
  $('acc-user').placeholder = reg ? '3-32 位字母数字' : '';
  $('acc-pass').placeholder = reg ? '至少 6 位' : '';
  $('acc-pass').autocomplete = reg ? 'new-password' : 'current-password';
  $('acc-submit').textContent = reg ? '注册并登录' : '登录';
}

async function openAccount() {
  await loadAccount();
  setAccountTab(accTab);
  openModal('modal-account');
}

async function submitAccount(ev) {
  ev.preventDefault();
  const hub = $('acc-hub').value.trim();
  const user = $('acc-user').value.trim();
  const pass = $('acc-pass').value;
  const reg = accTab === 'register';
  const invite = $('acc-invite').value.trim();
  if (reg && !invite) {
    toast('请输入邀请码', 'err');
    return;
  }
  if (!user || !pass) {
    toast('请输入用户名与密码', 'err');
    return;
  }
  const submit = $('acc-submit');
  submit.disabled = true;
  try {
    if (reg) {
      const body = { hub_url: hub, username: user, password: pass, invite_code: invite };
      const nick = $('acc-nick').value.trim();
      if (nick) body.device_name = nick;
      await api('/ui/account/register', body);
      toast('注册成功，已自动登录', 'ok');
    } else {
      await api('/ui/account/login', { hub_url: hub, username: user, password: pass });
      toast('登录成功', 'ok');
    }
    $('acc-pass').value = '';
    $('acc-nick').value = '';
    closeModal('modal-account');
    loadAccount();
    refreshDevices();
  } catch (e) {
    fail(e);
  } finally {
    submit.disabled = false;
  }
}

async function logout() {
  try {
    await api('/ui/account/logout', {});
  } catch (e) {
    fail(e);
    return;
  }
  toast('已退出登录', 'ok');
  closeModal('modal-account');
  loadAccount();
  refreshDevices();
}

/* ===== Settings ===== */

async function openSettings() {
  try {
    // The local settings answer at once; the network name is the peer's, from the last status.
    const s = await api('/ui/settings');
    const info = state.peerInfo || {};
    $('set-peer').value = s.peer_addr || '';
    $('set-listen').value = s.listen_addr || '';
    $('set-automb').value = s.auto_file_mb === undefined ? 32 : s.auto_file_mb;
    $('set-recv').value = s.recv_dir || '';
    $('set-clip').checked = !!s.clip_enabled;
    const net = info.network_name || info.net_name;
    if (net) $('set-netname').value = net;
    if (s.app_version) {
      state.appVersion = s.app_version;
      state.appBuild = s.app_build || 0;
      showVersion();
    }
  } catch (e) {
    // The form keeps the values it showed last time.
  }
  openModal('modal-settings');
}

async function saveSettings(ev) {
  ev.preventDefault();
  const mb = parseInt($('set-automb').value, 10);
  const body = { clip_enabled: $('set-clip').checked, auto_file_max_mb: Number.isNaN(mb) ? 0 : Math.max(0, mb) };
  const recv = $('set-recv').value.trim();
  if (recv) body.recv_dir = recv;
  let r;
  try {
    r = await api('/ui/config/update', body);
  } catch (e) {
    fail(e);
    return;
  }
  if (r.recv_dir) state.recvDir = r.recv_dir;
  if (typeof r.clip_enabled === 'boolean') state.clipEnabled = r.clip_enabled;
  syncClipSwitches();
  closeModal('modal-settings');
  toast('设置已保存', 'ok');
  refreshStatus();
}

/* ===== Update check and apply ===== */

function updateRow(label, value) {
  const row = el('div', 'upd-row');
  row.appendChild(el('span', '', label));
  row.appendChild(el('b', '', value));
  return row;
}

function highlight(text) {
  return el('div', 'hl', text);
}

async function openUpdate() {
  const note = $('upd-note');
  note.textContent = '正在连接 Hub 获取最新版本信息…';
  note.classList.remove('warn');
  show(note, true);
  show($('upd-result'), false);
  const btn = $('upd-apply');
  btn.disabled = true;
  btn.textContent = '立即增量更新并重启';
  openModal('modal-update');
  let info;
  try {
    info = await api('/ui/update/check');
  } catch (e) {
    note.textContent = '检查更新失败：' + e.message;
    note.classList.add('warn');
    return;
  }
  state.updateInfo = info;
  renderUpdate(info);
}

function renderUpdate(info) {
  show($('upd-note'), false);
  show($('upd-result'), true);
  const latest = info.latest || {};
  $('upd-latest').textContent = latest.version ? 'v' + latest.version : '未知版本';
  let current = '当前版本 v' + (info.current_version || state.appVersion);
  if (info.current_build) current += '（构建 ' + info.current_build + '）';
  $('upd-current').textContent = current;
  const notes = (latest.notes || '').trim();
  $('upd-notes').textContent = notes;
  show($('upd-notes'), notes !== '');
  const summary = $('upd-summary');
  const rows = $('upd-rows');
  const files = $('upd-files');
  summary.replaceChildren();
  rows.replaceChildren();
  files.replaceChildren();
  const tag = $('upd-tag');
  const btn = $('upd-apply');
  tag.classList.toggle('warn', !!info.has_update);
  if (!info.has_update) {
    tag.textContent = '已是最新';
    summary.appendChild(el('div', '', '当前已是最新版本，无需更新。'));
    btn.textContent = '已是最新版本';
    btn.disabled = true;
    return;
  }
  tag.textContent = '发现新版本';
  const n = info.delta_count || 0;
  const deltaFiles = Array.isArray(info.delta_files) ? info.delta_files : [];
  if (info.is_incremental && n > 0) {
    summary.appendChild(highlight('增量更新：仅需下载 ' + n + ' 个改动文件，共 ' + fmtBytes(info.delta_bytes) +
      '（已跳过 ' + fmtBytes(info.skipped_bytes) + ' 未变组件）'));
    rows.appendChild(updateRow('需下载文件', n + ' 个'));
    rows.appendChild(updateRow('增量体积', fmtBytes(info.delta_bytes)));
    rows.appendChild(updateRow('已跳过（未变组件）', fmtBytes(info.skipped_bytes)));
    rows.appendChild(updateRow('完整安装体积', fmtBytes(info.total_bytes)));
    for (const f of deltaFiles.slice(0, 12)) files.appendChild(el('li', '', f.path + ' · ' + fmtBytes(f.size)));
    if (deltaFiles.length > 12) files.appendChild(el('li', 'muted', '… 其余 ' + (deltaFiles.length - 12) + ' 个文件'));
  } else if (info.is_incremental) {
    summary.appendChild(el('div', '', '文件校验一致，无需下载。'));
    summary.appendChild(highlight('重启后即可完成更新。'));
    rows.appendChild(updateRow('已跳过全部未变组件：', fmtBytes(info.skipped_bytes)));
  } else {
    summary.appendChild(highlight('服务端未提供逐文件清单，将下载全量安装包（' + fmtBytes(info.total_bytes) + '）。'));
  }
  btn.disabled = !(info.is_incremental ? n > 0 : info.total_bytes > 0);
  btn.textContent = info.is_incremental ? '立即增量更新并重启' : '立即全量更新并重启';
}

async function applyUpdate() {
  if (state.applying) return;
  const info = state.updateInfo;
  if (!info || !info.has_update) {
    toast('当前没有可用更新', 'err');
    return;
  }
  const question = info.is_incremental && info.delta_count > 0
    ? '将下载 ' + info.delta_count + ' 个改动文件（' + fmtBytes(info.delta_bytes) + '），跳过 ' +
      fmtBytes(info.skipped_bytes) + ' 未变组件，完成后自动重启。'
    : '将下载全量安装包（' + fmtBytes(info.total_bytes) + '），完成后自动重启。';
  if (!confirm(question + '\n\n是否继续？')) return;
  const btn = $('upd-apply');
  const previous = btn.textContent;
  state.applying = true;
  btn.disabled = true;
  btn.textContent = '正在下载更新…';
  let r;
  try {
    r = await api('/ui/update/apply', {});
  } catch (e) {
    state.applying = false;
    btn.disabled = false;
    btn.textContent = previous;
    fail(e);
    return;
  }
  toast(r.message || '更新已开始，软件将在数秒内自动重启', 'ok');
  btn.textContent = '正在重启，请稍候…';
  const summary = $('upd-summary');
  summary.replaceChildren(highlight(r.message || '更新已开始'),
    el('div', '', '已下载 ' + (r.downloaded_files || 0) + ' 个文件，共 ' + fmtBytes(r.downloaded_bytes) +
      '。请稍候，客户端会自动重连。'));
  $('upd-rows').replaceChildren();
  $('upd-files').replaceChildren();
  scheduleReconnect();
}

// Polls the console while the updated program restarts.
function scheduleReconnect() {
  let attempts = 0;
  const timer = setInterval(async () => {
    attempts++;
    let s = null;
    try {
      s = await api('/ui/status');
    } catch (e) {
      s = null;
    }
    if (s && s.ok) {
      clearInterval(timer);
      toast('更新完成，已重新连接', 'ok');
      closeModal('modal-update');
      state.applying = false;
      if (s.app_version) {
        state.appVersion = s.app_version;
        state.appBuild = s.app_build || 0;
        showVersion();
      }
      refreshStatus();
    } else if (attempts >= 40) {
      clearInterval(timer);
      toast('等待重连超时，请手动重新打开Velkaro', 'err');
    }
  }, 3000);
}

/* ===== Remote desktop ===== */

async function openDesktop() {
  try {
    const r = await api('/ui/desktop/open', {});
    toast('正在打开远端桌面' + (r.host ? '（' + r.host + '）' : ''), 'ok');
  } catch (e) {
    fail(e);
  }
}

/* ===== Files panel ===== */

// Only the newest listing is shown: one that answers after a later request
// was made would show a folder the user has already left.
let filesRequest = 0;

async function loadFiles(path) {
  const list = $('fs-list');
  const request = ++filesRequest;
  list.replaceChildren(el('div', 'empty', '加载中…'));
  let r;
  try {
    r = await api('/ui/peer/list?path=' + encodeURIComponent(path || ''));
  } catch (e) {
    if (request !== filesRequest) return;
    list.replaceChildren(el('div', 'empty err', '读取失败：' + peerErrorText(e.message)));
    return;
  }
  if (request !== filesRequest) return;
  state.fsPath = r.path || '';
  state.fsParent = r.parent || '';
  $('fs-path').value = state.fsPath;
  const entries = Array.isArray(r.entries) ? r.entries : [];
  list.replaceChildren();
  if (entries.length === 0) list.appendChild(el('div', 'empty', '空目录'));
  for (const entry of entries) list.appendChild(fileRow(entry));
}

function fileRow(entry) {
  const row = el('div', 'fs-row');
  row.appendChild(el('span', 'fs-icon', entry.is_dir ? '📁' : '📄'));
  const name = el('span', 'fs-name', entry.name);
  name.title = entry.path;
  row.appendChild(name);
  row.appendChild(el('span', 'fs-size', entry.is_dir ? '文件夹' : fmtBytes(entry.size)));
  row.appendChild(el('span', 'fs-time', entry.mod_time ? fmtTime(entry.mod_time) : ''));
  const actions = el('span', 'fs-actions');
  if (entry.is_dir) actions.appendChild(button('打开', 'small', () => loadFiles(entry.path)));
  const pull = button('拉取到本机', 'small', () => pullEntry(entry, pull));
  actions.appendChild(pull);
  if (!entry.is_dir) {
    const link = el('a', 'btn small', '下载');
    link.href = '/ui/peer/download?path=' + encodeURIComponent(entry.path);
    link.download = entry.name;
    actions.appendChild(link);
  }
  row.appendChild(actions);
  return row;
}

async function pullEntry(entry, btn) {
  btn.disabled = true;
  state.pulls++;
  pollWhilePulling();
  try {
    await api('/ui/peer/pull', { path: entry.path, is_dir: !!entry.is_dir });
    toast('已拉取到 ' + (state.recvDir || '接收目录'), 'ok');
  } catch (e) {
    fail(e);
  } finally {
    btn.disabled = false;
    state.pulls--;
  }
}

// While a pull runs the status, which lists the node's running transfers, is
// read every second; once none runs, one last read clears the list.
let pullPoll = 0;

function pollWhilePulling() {
  if (pullPoll) return;
  const tick = async () => {
    const running = state.pulls > 0;
    await refreshStatus();
    pullPoll = running ? setTimeout(tick, 1000) : 0;
  };
  pullPoll = setTimeout(tick, 300);
}

// Rate meters of the transfers shown, by name.
const transferMeters = new Map();

function renderTransfers(list) {
  const items = Array.isArray(list) ? list : [];
  const box = $('fs-transfers');
  box.replaceChildren();
  const names = new Set();
  for (const t of items) {
    names.add(t.name);
    if (!transferMeters.has(t.name)) transferMeters.set(t.name, rateMeter());
    const rate = transferMeters.get(t.name)(t.bytes);
    const known = t.total > 0;
    const pct = known ? Math.min(100, Math.floor((t.bytes / t.total) * 100)) : 0;
    const row = el('div', 'fs-transfer');
    row.appendChild(el('div', 'fs-transfer-text', '正在拉取 ' + t.name + '：' + fmtBytes(t.bytes) +
      (known ? ' / ' + fmtBytes(t.total) + '（' + pct + '%）' : '') + ' · ' + fmtBytes(rate) + '/s'));
    if (known) {
      const bar = el('div', 'progress-bar');
      bar.style.width = pct + '%';
      const track = el('div', 'progress');
      track.appendChild(bar);
      row.appendChild(track);
    }
    box.appendChild(row);
  }
  for (const name of transferMeters.keys()) if (!names.has(name)) transferMeters.delete(name);
  show(box, items.length > 0);
}

// Bytes per second of a growing count, over the last half second or more
// (over the whole time until then).
function rateMeter() {
  const start = performance.now();
  let mark = { t: start, n: 0 };
  let rate = 0;
  return (n) => {
    const now = performance.now();
    if (now - mark.t >= 500) {
      rate = ((n - mark.n) * 1000) / (now - mark.t);
      mark = { t: now, n };
    } else if (!rate && now > start) {
      rate = (n * 1000) / (now - start);
    }
    return Math.max(0, rate);
  };
}

async function openLocalDir() {
  try {
    const r = await api('/ui/open-local-dir', {});
    toast('已打开接收目录：' + (r.path || state.recvDir), 'ok');
  } catch (e) {
    fail(e);
  }
}

// Uploads running now, so that 取消上传 can stop them.
const uploads = new Set();

function showUploadBar(visible) {
  show($('fs-progress'), visible);
  show($('fs-upload-info'), visible);
}

// Uploads every file at once; the bar and its line follow the whole batch.
function uploadFiles(files) {
  const list = Array.from(files || []);
  if (list.length === 0) return;
  const dir = state.fsPath;
  const bar = $('fs-progress-bar');
  const text = $('fs-upload-text');
  showUploadBar(true);
  bar.style.width = '0%';
  text.textContent = '上传中 0%';
  const loaded = list.map(() => 0);
  const totals = list.map((f) => f.size);
  const meter = rateMeter();
  const sum = (xs) => xs.reduce((a, b) => a + b, 0);
  let ended = 0;
  list.forEach((file, i) => {
    const xhr = new XMLHttpRequest();
    uploads.add(xhr);
    xhr.open('POST', '/ui/upload?dir=' + encodeURIComponent(dir));
    xhr.upload.onprogress = (e) => {
      if (!e.lengthComputable || e.total <= 0) return;
      loaded[i] = e.loaded;
      totals[i] = e.total;
      const sent = sum(loaded);
      const pct = Math.min(100, Math.floor((sent / Math.max(1, sum(totals))) * 100));
      bar.style.width = pct + '%';
      text.textContent = '上传中 ' + pct + '% · ' + fmtBytes(meter(sent)) + '/s';
    };
    xhr.onload = () => {
      uploads.delete(xhr);
      ended++;
      const last = ended === list.length;
      if (xhr.status < 200 || xhr.status > 299) {
        toast('上传失败：' + (peerErrorText(uploadErrorText(xhr.responseText)) || xhr.status), 'err');
      } else if (last) {
        toast('上传完成（' + list.length + ' 个文件）', 'ok');
      }
      if (last) {
        setTimeout(() => showUploadBar(false), 600);
        loadFiles(state.fsPath);
      }
    };
    xhr.onerror = () => {
      uploads.delete(xhr);
      toast('上传网络错误', 'err');
    };
    xhr.onabort = () => uploads.delete(xhr);
    const form = new FormData();
    form.append('file', file);
    xhr.send(form);
  });
}

// Breaking the connections off makes the peer drop what it has received,
// so the folder shown stays as it was.
function cancelUploads() {
  if (uploads.size === 0) return;
  for (const xhr of Array.from(uploads)) xhr.abort();
  showUploadBar(false);
  toast('已取消上传');
}

// The console answers errors as JSON; show its message rather than the raw object.
function uploadErrorText(text) {
  try {
    const data = JSON.parse(text);
    if (data && (data.error || data.message)) return data.error || data.message;
  } catch (e) {
    // Not JSON: the text itself is the message.
  }
  return (text || '').trim();
}

/* ===== Terminal ===== */

function termLog(text, role) {
  const out = $('term-out');
  out.appendChild(el('div', 'term-line ' + (role || 'out'), text));
  out.scrollTop = out.scrollHeight;
}

async function runCommand() {
  const input = $('term-input');
  const command = input.value.trim();
  if (!command) return;
  termLog('> ' + command, 'cmd');
  input.value = '';
  let reply;
  try {
    reply = await apiRaw('/ui/exec', { command, timeout_sec: 60 });
  } catch (e) {
    termLog('执行失败：' + e.message, 'err');
    return;
  }
  const { status, data } = reply;
  // A command that ran to its end with a non-zero exit code comes back with ok false and no
  // error text; its output and exit code are still the useful answer.
  const ranToEnd = status >= 200 && status <= 299 && data.ok === false && !data.error && 'exit_code' in data;
  const message = ranToEnd ? '' : replyError(status, data);
  if (message) {
    termLog('执行失败：' + message, 'err');
    return;
  }
  if (data.stdout) termLog(data.stdout, 'out');
  if (data.stderr) termLog(data.stderr, 'err');
  const code = data.exit_code === undefined || data.exit_code === null ? '?' : data.exit_code;
  termLog('[exit ' + code + ' · ' + (data.elapsed_ms || 0) + 'ms]', 'meta');
}

/* ===== Port tunnels ===== */

async function loadTunnels() {
  let r;
  try {
    r = await api('/ui/tunnels');
  } catch (e) {
    fail(e);
    return;
  }
  const list = $('tunnel-list');
  list.replaceChildren();
  const tunnels = Array.isArray(r.tunnels) ? r.tunnels : [];
  if (tunnels.length === 0) list.appendChild(el('div', 'empty', '暂无端口映射，点击「新增映射」创建。'));
  for (const t of tunnels) list.appendChild(tunnelRow(t));
}

function tunnelRow(t) {
  const row = el('div', 'tn-row');
  row.dataset.id = t.id;
  const info = el('div', 'grow');
  info.appendChild(el('b', '', t.name || '未命名映射'));
  info.appendChild(el('div', 'mono', '127.0.0.1:' + (t.bound_port || t.local_port) + ' → ' +
    (t.remote_host || '127.0.0.1') + ':' + t.remote_port));
  const stateText = t.running
    ? '运行中 · 连接 ' + (t.active_conns || 0) + ' · ↑' + fmtBytes(t.bytes_tx) + ' ↓' + fmtBytes(t.bytes_rx)
    : t.last_error ? '已停止：' + t.last_error : '已停止';
  info.appendChild(el('small', t.running ? 'ok' : t.last_error ? 'bad' : 'muted', stateText));
  // A running tunnel whose target refused a connection says so too.
  if (t.running && t.last_error) info.appendChild(el('small', 'bad', '最近错误：' + t.last_error));
  row.appendChild(info);
  row.appendChild(button(t.running ? '停止' : '启动', t.running ? 'small' : 'primary small', async () => {
    try {
      await api('/ui/tunnels/toggle', { id: t.id, enabled: !t.running });
    } catch (e) {
      fail(e);
    }
    loadTunnels();
  }));
  row.appendChild(button('删除', 'small', async () => {
    if (!confirm('删除映射「' + (t.name || t.id) + '」？')) return;
    try {
      await api('/ui/tunnels/delete', { id: t.id });
      toast('已删除映射', 'ok');
    } catch (e) {
      fail(e);
    }
    loadTunnels();
  }));
  return row;
}

// The rule a refused save of the open dialog stored, if any.
let tunnelDraftId = '';

async function saveTunnel(ev) {
  ev.preventDefault();
  const local = parseInt($('tn-local').value, 10);
  const remote = parseInt($('tn-remote').value, 10);
  if (!local || !remote) {
    toast('请填写本地端口与远端端口', 'err');
    return;
  }
  const body = {
    name: $('tn-name').value.trim() || '端口 ' + local,
    local_port: local,
    remote_port: remote,
    remote_host: $('tn-host').value.trim() || '127.0.0.1',
    enabled: true,
  };
  // A second try from the same dialog replaces the rule the first one stored.
  if (tunnelDraftId) body.id = tunnelDraftId;
  let reply;
  try {
    reply = await apiRaw('/ui/tunnels/save', body);
  } catch (e) {
    fail(e);
    return;
  }
  const message = replyError(reply.status, reply.data);
  if (message) {
    toast(message, 'err');
    // A rule whose port is busy is stored all the same: its row shows at
    // once, stopped with the reason, behind the dialog left open.
    if (reply.data.tunnel) {
      tunnelDraftId = reply.data.tunnel.id || '';
      loadTunnels();
    }
    return;
  }
  tunnelDraftId = '';
  closeModal('modal-tunnel');
  for (const f of ['tn-name', 'tn-local', 'tn-remote']) $(f).value = '';
  toast('端口映射已保存', 'ok');
  loadTunnels();
}

/* ===== Quick start ===== */

async function loadQuickApps() {
  let r;
  try {
    r = await api('/ui/quick-apps');
  } catch (e) {
    fail(e);
    return;
  }
  const list = $('qa-list');
  list.querySelectorAll('.qa-card:not(.qa-add)').forEach((n) => n.remove());
  const addCard = $('qa-add');
  for (const app of Array.isArray(r.apps) ? r.apps : []) list.insertBefore(quickAppCard(app), addCard);
}

function quickAppCard(app) {
  const label = app.name || app.target;
  const card = el('div', 'qa-card');
  card.dataset.id = app.id;
  const run = el('button', 'qa-run');
  run.type = 'button';
  run.title = label;
  run.appendChild(el('span', 'qa-icon', app.icon || '🚀'));
  run.appendChild(el('span', 'qa-name', label));
  run.addEventListener('click', async () => {
    try {
      await api('/ui/quick-apps/run', { id: app.id });
      toast('已在远端启动：' + label, 'ok');
    } catch (e) {
      fail(e);
    }
  });
  const del = el('button', 'qa-del', '✕');
  del.type = 'button';
  del.title = '删除';
  del.setAttribute('aria-label', '删除 ' + label);
  del.addEventListener('click', async () => {
    try {
      await api('/ui/quick-apps/delete', { id: app.id });
    } catch (e) {
      fail(e);
    }
    loadQuickApps();
  });
  card.append(run, del);
  return card;
}

async function saveQuickApp(ev) {
  ev.preventDefault();
  const name = $('qa-name').value.trim();
  const target = $('qa-target').value.trim();
  if (!name || !target) {
    toast('请填写名称与启动路径', 'err');
    return;
  }
  try {
    await api('/ui/quick-apps/save', { name, target, icon: $('qa-icon').value.trim() || '🚀', args: [] });
  } catch (e) {
    fail(e);
    return;
  }
  closeModal('modal-quickapp');
  for (const f of ['qa-name', 'qa-target', 'qa-icon']) $(f).value = '';
  toast('快捷启动已保存', 'ok');
  loadQuickApps();
}

function openMenu() {
  showView('view-device');
  $('quickstart').scrollIntoView({ behavior: 'smooth', block: 'center' });
}

/* ===== Network view ===== */

// This machine's own token goes to the clipboard on a click, and only here.
async function copyOwnToken() {
  let r;
  try {
    r = await api('/ui/pairing/token', {});
    await navigator.clipboard.writeText(r.token || '');
  } catch (e) {
    fail(e);
    return;
  }
  toast('已复制本机访问令牌', 'ok');
}

async function refreshTopo() {
  let s;
  let r;
  try {
    s = await api('/ui/status');
    r = await api('/ui/devices');
  } catch (e) {
    fail(e);
    return;
  }
  const info = s.peer_info || {};
  $('topo-self-addr').textContent = s.listen_addr || '--';
  $('pair-addr').textContent = s.listen_addr || '--';
  $('topo-netname').textContent = info.network_name || info.net_name || '--';
  $('topo-vip').textContent = info.easytier_ip || '--';
  const devices = Array.isArray(r.devices) ? r.devices : [];
  const nodes = $('topo-nodes');
  nodes.replaceChildren();
  if (devices.length === 0) nodes.appendChild(el('div', 'node dim', '暂无节点'));
  for (const d of devices) {
    const node = el('button', 'node' + (d.online ? '' : ' dim'));
    node.type = 'button';
    node.dataset.id = d.id;
    node.appendChild(el('span', '', '🖥'));
    node.appendChild(el('b', '', deviceName(d)));
    node.appendChild(el('small', '', deviceAddr(d) + (d.online ? ' · ' + d.rtt_ms + 'ms' : ' · 离线')));
    node.addEventListener('click', () => selectDevice(d.id));
    nodes.appendChild(node);
  }
  $('nav-topo-dot').classList.toggle('on', devices.some((d) => d.online));
}

/* ===== Clipboard view and switches ===== */

function paintClip(textArea, imgBox, img, p) {
  let text = '';
  if (p.kind === 'text') text = p.text || '';
  else if (p.kind === 'image') text = '（图片 ' + fmtBytes(p.dib_bytes) + '）';
  else if (p.kind === 'files') text = '（文件：' + (Array.isArray(p.files) && p.files.length ? p.files.join('、') : '无') + '）';
  textArea.value = text || '（暂无内容）';
  if (p.preview_b64) {
    img.src = 'data:image/jpeg;base64,' + p.preview_b64;
    show(imgBox, true);
  } else {
    img.removeAttribute('src');
    show(imgBox, false);
  }
}

async function loadLocalClip() {
  let p;
  try {
    p = await api('/ui/clipboard');
  } catch (e) {
    fail(e);
    return;
  }
  paintClip($('clip-local-text'), $('clip-local-imgbox'), $('clip-local-img'), p);
  if (p.kind === 'text') state.lastLocalClip = p.text || '';
  if (state.lastLocalClip) $('drawer-clip').textContent = state.lastLocalClip;
}

async function loadRemoteClip() {
  let s;
  try {
    s = await api('/ui/status');
  } catch (e) {
    fail(e);
    return;
  }
  const received = (Array.isArray(s.events) ? s.events : []).filter((ev) => ev.direction === 'recv');
  const ev = received.find(isClipEvent) || received[0];
  state.lastRemoteClip = (ev && ev.summary) || '';
  $('clip-remote-text').value = state.lastRemoteClip || '（暂无远端剪贴板内容）';
  show($('clip-remote-imgbox'), false);
}

function loadClipboardPair() {
  loadLocalClip().catch(() => {});
  loadRemoteClip().catch(() => {});
}

async function sendLocalClip() {
  const text = state.lastLocalClip || $('clip-local-text').value.trim();
  if (!text || text.startsWith('（')) {
    toast('本机剪贴板没有可发送的文本', 'err');
    return;
  }
  try {
    await api('/ui/send-text', { text });
    toast('已发送到远端剪贴板', 'ok');
  } catch (e) {
    fail(e);
  }
}

async function copyToLocal(text) {
  if (!text) {
    toast('没有可复制的内容', 'err');
    return;
  }
  try {
    await navigator.clipboard.writeText(text);
    toast('已复制到本机剪贴板', 'ok');
  } catch (e) {
    toast('浏览器拒绝写入剪贴板：' + (e && e.message ? e.message : e), 'err');
  }
}

function syncClipSwitches() {
  for (const id of ['dev-clip-switch', 'clip-view-switch', 'set-clip']) $(id).checked = state.clipEnabled;
  $('nav-clip-state').textContent = state.clipEnabled ? '开启' : '关闭';
}

async function setClipEnabled(on) {
  try {
    await api('/ui/toggle', { clip_enabled: on });
  } catch (e) {
    syncClipSwitches();
    fail(e);
    return;
  }
  state.clipEnabled = on;
  syncClipSwitches();
  toast(on ? '剪贴板同步已开启' : '剪贴板同步已关闭', 'ok');
}

/* ===== Screen preview ===== */

function clearHero() {
  if (state.heroTimer) clearInterval(state.heroTimer);
  state.heroTimer = 0;
  const img = $('hero-img');
  img.removeAttribute('src');
  show(img, false);
}

function loadHeroFrame() {
  $('hero-img').src = '/ui/peer/frame?w=960&q=70&_t=' + Date.now();
}

function refreshHero() {
  clearHero();
  const d = activeDevice();
  const hint = $('hero-hint');
  if (!state.devicesLoaded) {
    hint.textContent = '正在连接设备…';
    return;
  }
  if (!d || !d.online) {
    hint.textContent = d && tokenRefused(d.error) ? '访问令牌错误，暂无预览' : '设备离线，暂无预览';
    return;
  }
  hint.textContent = '预览每 5 秒刷新';
  loadHeroFrame();
  state.heroTimer = setInterval(() => {
    if (state.view !== 'view-device' || state.tab === 'watch') {
      clearHero();
      return;
    }
    loadHeroFrame();
  }, 5000);
}

/* ===== Watch stream ===== */

let watchRetry = 0;
let watchCheck = 0;

function releaseWatch() {
  clearTimeout(watchRetry);
  clearInterval(watchCheck);
  watchRetry = 0;
  watchCheck = 0;
  const img = $('watch-img');
  img.removeAttribute('src');
  show(img, false);
  hideLocalCursor();
  state.watchOn = false;
  state.moveInFlight = false;
  state.pendingMove = null;
}

function startWatch() {
  if (state.view !== 'view-device') return;
  const d = activeDevice();
  const msg = $('watch-msg');
  // No device at all shows the offline text too, not a picture that fails.
  if (!d || !d.online) {
    releaseWatch();
    msg.textContent = d && tokenRefused(d.error) ? '访问令牌错误，无法观看画面' : '设备离线，无法观看画面';
    show(msg, true);
    return;
  }
  show(msg, false);
  openWatchStream();
}

function openWatchStream() {
  clearTimeout(watchRetry);
  watchRetry = 0;
  state.watchQuality = $('watch-quality').value;
  state.watchFps = $('watch-fps').value;
  const preset = QUALITY[state.watchQuality] || QUALITY.mid;
  const img = $('watch-img');
  show(img, true);
  img.src = '/ui/peer/stream?fps=' + encodeURIComponent(state.watchFps) + '&w=' + preset.w + '&q=' + preset.q +
    '&_t=' + Date.now();
  state.watchOn = true;
  guardWatchConnection();
}

// Restarts a stream that failed or ended, for as long as the watch tab stays
// open. Chromium fires no event when a motion-JPEG stream breaks after its
// first frame; the picture just turns broken (complete, without a size),
// which the console makes happen when the peer's stream breaks off or
// stalls. A new stream request is pending, not complete, until it answers.
function guardWatchConnection() {
  const img = $('watch-img');
  img.onerror = retryWatch;
  clearInterval(watchCheck);
  watchCheck = setInterval(() => {
    if (img.complete && img.naturalWidth === 0) retryWatch();
  }, 1000);
}

// The retry opens the stream without asking the device list, which may be
// 10 s old: the request itself finds out whether the device is back.
function retryWatch() {
  if (!state.watchOn || watchRetry) return;
  watchRetry = setTimeout(() => {
    watchRetry = 0;
    if (state.watchOn && state.view === 'view-device' && state.tab === 'watch') openWatchStream();
  }, 1500);
}

// The watch tab that found its device offline starts the stream once the
// device list sees the device online again.
function resumeWatch() {
  const d = activeDevice();
  if (!state.watchOn && state.view === 'view-device' && state.tab === 'watch' && d && d.online) startWatch();
}

function restartWatchIfOn() {
  if (state.watchOn) startWatch();
}

// The whole watch panel goes full screen: its CSS keeps one slim bar with the
// control switch, the key buttons, the text row and the way out.
async function toggleFullscreen() {
  try {
    if (document.fullscreenElement) await document.exitFullscreen();
    else await $('panel-watch').requestFullscreen();
  } catch (e) {
    fail(e);
  }
}

// Only the full-screen element is drawn, so the notices move into it and back.
function onFullscreenChange() {
  $('watch-fullscreen').textContent = document.fullscreenElement ? '退出全屏' : '全屏';
  (document.fullscreenElement || document.body).appendChild($('toasts'));
}

async function takeScreenshot() {
  try {
    const r = await api('/ui/peer/screenshot', { w: 0, q: 88, to_clipboard: true });
    toast(r.clip ? '已截屏并复制到剪贴板' : '已截屏保存', 'ok');
  } catch (e) {
    fail(e);
  }
}

/* ===== Remote input ===== */

function controlOn() {
  return $('watch-control').checked;
}

// Pointer position as fractions of the picture, clamped to 0..1; null when the picture has no size.
function toRemoteCoords(event) {
  const rect = $('watch-img').getBoundingClientRect();
  if (!rect.width || !rect.height) return null;
  const clamp = (v) => Math.min(1, Math.max(0, v));
  return {
    x: clamp((event.clientX - rect.left) / rect.width),
    y: clamp((event.clientY - rect.top) / rect.height),
  };
}

function sendInput(body) {
  return api('/ui/input', body).catch(() => {});
}

// Latest wins: one move in flight, the newest point waits, older waiting points are dropped.
function sendMove(point) {
  if (state.moveInFlight) {
    state.pendingMove = point;
    return;
  }
  state.moveInFlight = true;
  sendInput({ type: 'move', x: point.x, y: point.y }).finally(() => {
    state.moveInFlight = false;
    const next = state.pendingMove;
    state.pendingMove = null;
    if (next) sendMove(next);
  });
}

let cursorFrame = 0;
let cursorPos = null;

function showLocalCursor(event) {
  const rect = $('watch-stage').getBoundingClientRect();
  cursorPos = { x: event.clientX - rect.left, y: event.clientY - rect.top };
  if (cursorFrame) return;
  cursorFrame = requestAnimationFrame(() => {
    cursorFrame = 0;
    if (!cursorPos) return;
    const cursor = $('watch-cursor');
    cursor.style.transform = 'translate(' + (cursorPos.x - 2) + 'px,' + (cursorPos.y - 2) + 'px)';
    cursor.classList.add('on');
  });
}

function hideLocalCursor() {
  cursorPos = null;
  $('watch-cursor').classList.remove('on');
}

function clickAt(event, extra) {
  if (!controlOn()) return;
  const p = toRemoteCoords(event);
  if (p) sendInput(Object.assign({ type: 'click', x: p.x, y: p.y }, extra));
}

function bindWatchControl() {
  const stage = $('watch-stage');
  const img = $('watch-img');
  // Off at every load, even when the browser would restore the form's last state.
  $('watch-control').checked = false;
  $('watch-control').addEventListener('change', (e) => {
    const on = e.target.checked;
    stage.classList.toggle('control', on);
    if (on) {
      toast('已开启临时键鼠控制', 'ok');
    } else {
      hideLocalCursor();
      state.pendingMove = null;
      toast('已恢复只读观看');
    }
  });
  stage.addEventListener('pointermove', (e) => {
    if (!controlOn()) return;
    showLocalCursor(e);
    const p = toRemoteCoords(e);
    if (p) sendMove(p);
  });
  stage.addEventListener('pointerenter', (e) => {
    if (controlOn()) showLocalCursor(e);
  });
  stage.addEventListener('pointerleave', hideLocalCursor);
  img.addEventListener('click', (e) => clickAt(e, { button: 'left' }));
  img.addEventListener('dblclick', (e) => clickAt(e, { button: 'left', double: true }));
  img.addEventListener('contextmenu', (e) => {
    if (!controlOn()) return;
    e.preventDefault();
    clickAt(e, { button: 'right' });
  });
  stage.addEventListener('wheel', (e) => {
    if (!controlOn()) return;
    e.preventDefault();
    const p = toRemoteCoords(e);
    if (p) sendInput({ type: 'wheel', x: p.x, y: p.y, delta: e.deltaY < 0 ? 120 : -120 });
  }, { passive: false });
  document.querySelectorAll('#watch-keys button').forEach((b) => {
    b.addEventListener('click', () => {
      if (!controlOn()) {
        toast('请先开启临时键鼠控制', 'err');
        return;
      }
      if (b.dataset.key) sendInput({ type: 'key', key: b.dataset.key });
      else sendInput({ type: 'combo', keys: b.dataset.combo.split(',') });
    });
  });
}

async function sendRemoteText() {
  const input = $('watch-text');
  const text = input.value.trim();
  if (!text) return;
  try {
    if (controlOn()) {
      await api('/ui/input', { type: 'text', text });
      toast('已输入到远端', 'ok');
    } else {
      await api('/ui/send-text', { text });
      toast('已发送到远端剪贴板', 'ok');
    }
    input.value = '';
  } catch (e) {
    fail(e);
  }
}

/* ===== Start-up ===== */

function onEnter(id, action) {
  $(id).addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing) {
      e.preventDefault();
      action();
    }
  });
}

function bindEvents() {
  // Top bar
  $('btn-check-update').addEventListener('click', openUpdate);
  $('btn-open-desktop').addEventListener('click', openDesktop);
  $('btn-bell').addEventListener('click', () => toggleDrawer());
  $('btn-account').addEventListener('click', openAccount);
  $('btn-menu').addEventListener('click', openMenu);
  bindNav();

  // Navigation, tabs and cards that name a view or a tab
  document.querySelectorAll('.nav-item[data-view], .more-card[data-view]').forEach((n) =>
    n.addEventListener('click', () => showView(n.dataset.view)));
  document.querySelectorAll('.nav-item[data-tab]').forEach((n) =>
    n.addEventListener('click', () => showDeviceTab(n.dataset.tab)));
  document.querySelectorAll('.tab').forEach((t) => t.addEventListener('click', () => setTab(t.dataset.tab)));
  $('nav-settings').addEventListener('click', openSettings);
  $('btn-dev-more').addEventListener('click', openSettings);
  $('more-settings').addEventListener('click', openSettings);
  $('more-recv').addEventListener('click', openLocalDir);
  window.addEventListener('hashchange', () => {
    const id = location.hash.slice(1);
    if (VIEWS.includes(id) && id !== state.view) showView(id);
  });

  // Dialogs and drawer
  document.querySelectorAll('[data-close]').forEach((b) => b.addEventListener('click', () => closeModal(b.dataset.close)));
  document.querySelectorAll('.modal').forEach((m) => m.addEventListener('click', (e) => {
    if (e.target === m) closeModal(m.id);
  }));
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      closeAllModals();
      toggleDrawer(false);
    }
  });
  $('drawer-close').addEventListener('click', () => toggleDrawer(false));
  $('drawer-copy').addEventListener('click', () => copyToLocal(state.lastLocalClip || $('drawer-clip').textContent));
  $('drawer-detail').addEventListener('click', () => {
    toggleDrawer(false);
    showView('view-clipboard');
  });

  // Devices and account
  $('dev-add-card').addEventListener('click', () => openModal('modal-add-device'));
  $('dev-form').addEventListener('submit', saveDevice);
  $('btn-sync-devices').addEventListener('click', syncDevices);
  document.querySelectorAll('[data-acc-tab]').forEach((b) => b.addEventListener('click', () => setAccountTab(b.dataset.accTab)));
  $('acc-form').addEventListener('submit', submitAccount);
  $('acc-logout').addEventListener('click', logout);

  // Settings and update
  $('set-form').addEventListener('submit', saveSettings);
  $('set-check-update').addEventListener('click', () => {
    closeModal('modal-settings');
    openUpdate();
  });
  $('upd-apply').addEventListener('click', applyUpdate);

  // Preview card
  $('hero-refresh').addEventListener('click', refreshHero);
  $('hero-enter').addEventListener('click', openDesktop);
  $('hero-img').addEventListener('load', () => show($('hero-img'), true));
  $('hero-img').addEventListener('error', () => show($('hero-img'), false));

  // Files
  $('btn-open-recv').addEventListener('click', openLocalDir);
  $('fs-browse').addEventListener('click', () => loadFiles($('fs-path').value.trim()));
  onEnter('fs-path', () => loadFiles($('fs-path').value.trim()));
  $('fs-up').addEventListener('click', () => {
    if (state.fsParent) loadFiles(state.fsParent);
  });
  const drop = $('fs-drop');
  const picker = $('fs-input');
  drop.addEventListener('click', () => picker.click());
  drop.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      picker.click();
    }
  });
  $('fs-upload-cancel').addEventListener('click', cancelUploads);
  picker.addEventListener('change', () => {
    uploadFiles(picker.files);
    picker.value = '';
  });
  drop.addEventListener('dragover', (e) => {
    e.preventDefault();
    drop.classList.add('over');
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    uploadFiles(e.dataTransfer.files);
  });

  // Terminal
  $('term-run').addEventListener('click', runCommand);
  onEnter('term-input', runCommand);
  $('term-clear').addEventListener('click', () => $('term-out').replaceChildren());

  // Tunnels and quick apps
  $('tunnel-add').addEventListener('click', () => {
    tunnelDraftId = '';
    openModal('modal-tunnel');
  });
  $('tunnel-form').addEventListener('submit', saveTunnel);
  $('qa-add').addEventListener('click', () => openModal('modal-quickapp'));
  $('qa-form').addEventListener('submit', saveQuickApp);

  // Network and clipboard views
  $('topo-refresh').addEventListener('click', refreshTopo);
  $('pair-copy-token').addEventListener('click', copyOwnToken);
  $('clip-local-refresh').addEventListener('click', loadLocalClip);
  $('clip-remote-refresh').addEventListener('click', loadRemoteClip);
  $('clip-send').addEventListener('click', sendLocalClip);
  $('clip-pull').addEventListener('click', () => copyToLocal(state.lastRemoteClip));
  for (const id of ['dev-clip-switch', 'clip-view-switch']) {
    $(id).addEventListener('change', (e) => setClipEnabled(e.target.checked));
  }

  // Watch
  $('watch-quality').addEventListener('change', restartWatchIfOn);
  $('watch-fps').addEventListener('change', restartWatchIfOn);
  $('watch-fullscreen').addEventListener('click', toggleFullscreen);
  document.addEventListener('fullscreenchange', onFullscreenChange);
  $('watch-screenshot').addEventListener('click', takeScreenshot);
  $('watch-send-text').addEventListener('click', sendRemoteText);
  onEnter('watch-text', sendRemoteText);
  bindWatchControl();
}

function startTimers() {
  setInterval(() => {
    if (!document.hidden) refreshStatus();
  }, 4000);
  setInterval(async () => {
    if (document.hidden) return;
    await refreshDevices();
    resumeWatch();
  }, 10000);
  setInterval(() => {
    if (!document.hidden && state.view === 'view-clipboard') loadLocalClip();
  }, 12000);
}

// The local settings: switches, receive folder and version, without
// waiting for the peer.
async function loadLocalSettings() {
  let s;
  try {
    s = await api('/ui/settings');
  } catch (e) {
    return;
  }
  applyLocalStatus(s);
  syncClipSwitches();
}

// Nothing waits for the device: what this machine answers itself is asked
// first and shows at once, and the parts that need the device keep their
// loading state until it answers. The browser opens only a few connections
// to the console, so a device that never answers must not hold them before
// the local calls are made.
async function boot() {
  try {
    bindEvents();
    loadLocalSettings();
    loadAccount();
    const id = location.hash.slice(1);
    showView(VIEWS.includes(id) ? id : 'view-device');
    setTab('files');
    // The device view and the clipboard view load their own panels when shown.
    if (state.view !== 'view-device') {
      loadQuickApps();
      loadTunnels();
    }
    if (state.view !== 'view-clipboard') loadClipboardPair();
    refreshDevices().then(() => {
      if (state.view === 'view-device' && state.tab !== 'watch') refreshHero();
    });
    refreshStatus();
    startTimers();
  } catch (e) {
    toast('初始化失败：' + (e && e.message ? e.message : e), 'err');
  }
}

// The shell in the HTML paints first; boot's requests and the DOM work they
// bring follow in the next task. A hidden tab paints nothing, and its
// animation frames do not run, so it boots at once.
function bootAfterFirstPaint() {
  if (document.hidden) setTimeout(boot, 0);
  else requestAnimationFrame(() => setTimeout(boot, 0));
}

document.addEventListener('DOMContentLoaded', bootAfterFirstPaint);
