/* TovinFenn page: tabs, the VPN warning, keyboard shortcuts, and the table of
 * functions the native side calls. Runs last. */
'use strict';
(function (global) {
  const TF = global.TF;
  const { $, call } = TF;

  const TABS = ['find', 'downloads', 'play', 'settings'];
  let currentTab = 'downloads';

  function showTab(name, options) {
    if (!TABS.includes(name)) return;
    const focusTab = options && options.focusTab;
    currentTab = name;
    for (const tab of TABS) {
      const on = tab === name;
      const button = $('tab-' + tab);
      button.setAttribute('aria-selected', on ? 'true' : 'false');
      button.tabIndex = on ? 0 : -1;
      $('panel-' + tab).hidden = !on;
    }
    if (focusTab) $('tab-' + name).focus();
    if (name === 'settings') TF.settings.load();
  }

  function initTabs() {
    const tablist = document.querySelector('[role="tablist"]');
    tablist.addEventListener('click', (e) => {
      const tab = e.target instanceof Element ? e.target.closest('[role="tab"]') : null;
      if (tab) showTab(tab.id.replace(/^tab-/, ''));
    });
    tablist.addEventListener('keydown', (e) => {
      const i = TABS.indexOf(currentTab);
      let j = -1;
      if (e.key === 'ArrowRight') j = (i + 1) % TABS.length;
      else if (e.key === 'ArrowLeft') j = (i - 1 + TABS.length) % TABS.length;
      else if (e.key === 'Home') j = 0;
      else if (e.key === 'End') j = TABS.length - 1;
      if (j < 0) return;
      e.preventDefault();
      showTab(TABS[j], { focusTab: true });
    });
  }

  function initShortcuts() {
    document.addEventListener('keydown', (e) => {
      if (!e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return;
      if (e.key >= '1' && e.key <= '4') {
        e.preventDefault();
        showTab(TABS[Number(e.key) - 1], { focusTab: true });
      } else if (e.key === 'f' || e.key === 'F') {
        e.preventDefault();
        showTab('find');
        TF.find.focusInput();
      } else if (e.key === 'l' || e.key === 'L') {
        e.preventDefault();
        showTab('downloads');
        $('add-link-input').focus();
      }
    });
    // This is an application window, not a web page: no browser menu except
    // in text fields, where cut, copy and paste are wanted.
    document.addEventListener('contextmenu', (e) => {
      const t = e.target;
      if (t instanceof Element && t.closest('input, textarea')) return;
      e.preventDefault();
    });
    // Nothing in the page navigates; make sure a stray link never does.
    document.addEventListener('click', (e) => {
      const a = e.target instanceof Element ? e.target.closest('a[href]') : null;
      if (a) e.preventDefault();
    });
  }

  // ------------------------------------------------------------ VPN

  function showVpnWarning() {
    const banner = $('vpn-banner');
    if (!banner.hidden) {
      // Shown again: announce it again.
      const text = banner.querySelector('[role="alert"]');
      text.replaceChildren(...Array.from(text.childNodes));
      return;
    }
    banner.hidden = false;
  }

  function answerVpn(pause) {
    const banner = $('vpn-banner');
    const hadFocus = banner.contains(document.activeElement);
    banner.hidden = true;
    call('PauseSession', pause);
    TF.toast(pause ? 'Transfers are paused until a VPN connects.' : 'Transfers continue without a VPN.');
    if (hadFocus) $('tab-' + currentTab).focus();
  }

  // --------------------------------------------------------- start

  let featuredDrawn = false;

  function getAndDrawFeaturedContent() {
    TF.downloads.savedListLoaded();
    if (!featuredDrawn) {
      featuredDrawn = true;
      showTab('downloads');
    }
    // Every load (a reload too): settings first, then maybe an update check.
    TF.settings.load().then(() => TF.update.maybeCheck(), (err) => TF.reportError('settings', err));
  }

  function start() {
    initTabs();
    initShortcuts();
    TF.downloads.init();
    TF.find.init();
    TF.play.init();
    TF.settings.init();
    TF.update.init();
    $('vpn-pause').addEventListener('click', () => answerVpn(true));
    $('vpn-continue').addEventListener('click', () => answerVpn(false));
    $('empty-find').addEventListener('click', () => {
      showTab('find');
      TF.find.focusInput();
    });

    TF.showTab = showTab;
    TF.startPageFunctions({
      GetAndDrawFeaturedContent: getAndDrawFeaturedContent,
      ShowFindTab() { showTab('find'); TF.find.focusInput(); },
      ShowDownloadTab() { showTab('downloads'); },
      ShowPlayTab() { showTab('play'); },
      ShowSettingsTab() { showTab('settings'); },
      ShowResult: TF.find.showResult,
      SetDownloadFolder: TF.settings.setDownloadFolder,
      RemoveDownload: TF.downloads.removeDownload,
      UpdateDownloads: TF.downloads.updateDownloads,
      ShowTotalSpeeds: TF.downloads.showTotalSpeeds,
      PlayItemAdded: TF.play.playItemAdded,
      PlayItemDeleted: TF.play.playItemDeleted,
      PlayItemMoved: TF.play.playItemMoved,
      ClearPlayList: TF.play.clearPlayList,
      ShowVPNWarning: showVpnWarning,
      ShowUpdate: TF.update.showUpdate
    });
    // Known settings decide what the Find tab offers before any search.
    TF.settings.load().catch((err) => TF.reportError('settings', err));
    document.documentElement.classList.add('ready');
  }

  try {
    start();
  } catch (err) {
    TF.reportError('start', err);
  }
})(window);
