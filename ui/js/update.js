/* TovinFenn page: updates.
 *
 * The page decides when to look: after a page load, once the settings are
 * known, when an update feed is set and "updateInterval" seconds have passed
 * since "lastCheckForUpdate". The core reads the feed (the page has no
 * network access) and answers with ShowUpdate. A newer version is shown in
 * a banner; the installer is only fetched when the user presses Install.
 */
'use strict';
(function (global) {
  const TF = global.TF;
  const { $, str, num, isObject, parseArg, call } = TF;

  const DAY = 86400;

  let offer = null;         // the newer version on show: {version, installer}
  let manual = false;       // the running check was asked for in Settings
  let checking = false;
  let dismissed = '';       // the version the user said "Not Now" to

  function nowSeconds() {
    return Math.floor(Date.now() / 1000);
  }

  /* After each page load: look when it is time to. */
  function maybeCheck() {
    if (!str(TF.settings.value('updateFeedUrl')).trim()) return;
    const last = num(TF.settings.value('lastCheckForUpdate'));
    let interval = num(TF.settings.value('updateInterval'));
    if (!Number.isFinite(interval) || interval <= 0) interval = DAY;
    const now = nowSeconds();
    // A last check in the future means the clock was set back: look again.
    if (Number.isFinite(last) && last > 0 && last <= now && now - last < interval) return;
    check(false);
  }

  async function check(byUser) {
    if (checking) {
      manual = manual || byUser;
      return;
    }
    checking = true;
    manual = byUser;
    if (byUser) $('set-update-last').textContent = 'Looking for updates…';
    await TF.settings.save({ lastCheckForUpdate: nowSeconds() }, true);
    call('CheckForUpdate');
  }

  function showUpdate(arg) {
    const data = parseArg(arg);
    if (!isObject(data)) return;
    const byUser = manual;
    checking = false;
    manual = false;
    const status = str(data.status);
    const current = TF.bidiSafe(data.currentVersion).trim();
    TF.settings.showLastCheck();
    if (status === 'available') {
      const version = TF.bidiSafe(data.version).trim().slice(0, 40);
      const installer = str(data.installer).trim();
      if (!version || !/^https:\/\//i.test(installer)) return;
      if (!byUser && version === dismissed) return;
      offer = { version, installer };
      $('update-title').textContent = 'TovinFenn ' + TF.isolate(version) + ' is available';
      $('update-text').textContent = current
        ? 'You have version ' + TF.isolate(current) + '. Install the new version now? TovinFenn quits while the installer runs.'
        : 'Install the new version now? TovinFenn quits while the installer runs.';
      $('update-notes').textContent = TF.bidiSafe(data.notes).slice(0, 4000);
      $('update-notes').hidden = !$('update-notes').textContent;
      $('update-banner').hidden = false;
      if (byUser) $('update-install').focus();
    } else if (byUser) {
      if (status === 'current') {
        TF.toast('TovinFenn ' + TF.isolate(current) + ' is the newest version.');
      } else if (status === 'failed') {
        TF.toast(TF.bidiSafe(data.error).slice(0, 300) || 'Could not look for updates.');
      } else {
        TF.toast('No update feed is set.');
      }
    }
  }

  function close() {
    const banner = $('update-banner');
    const hadFocus = banner.contains(document.activeElement);
    banner.hidden = true;
    if (hadFocus) document.querySelector('[role="tab"][aria-selected="true"]').focus();
  }

  function init() {
    $('update-install').addEventListener('click', () => {
      if (!offer) return;
      const { version, installer } = offer;
      offer = null;
      close();
      call('DownloadAndInstall', installer);
      TF.toast('Downloading TovinFenn ' + TF.isolate(version) + '…');
    });
    $('update-later').addEventListener('click', () => {
      if (offer) dismissed = offer.version;
      offer = null;
      close();
    });
  }

  TF.update = { init, maybeCheck, check, showUpdate };
})(window);
