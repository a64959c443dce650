/* TovinFenn page in a browser: the bridge over a WebSocket.
 *
 * The program's web shell serves the page with this script in front of
 * boot.js. It defines window.external with the same commands as the desktop,
 * each returning a Promise, carries them to the program over one WebSocket,
 * calls the page functions the program sends, and shows as page dialogs what
 * the desktop shows in windows of its own. The desktop never loads it.
 */
'use strict';
(function (global) {
  // The program fills in its command names when it serves this file.
  var COMMANDS = [];
  var doc = global.document;
  var socket = null;
  var open = false;
  var everOpened = false;
  var nextId = 1;
  var pending = new Map();   // id -> {resolve, reject}
  var outbox = [];           // messages waiting for the connection
  var domReady = doc.readyState !== 'loading';
  var retryDelay = 500;
  var quitSeen = false;      // the program said it quits

  doc.documentElement.classList.add('tf-remote');

  // ------------------------------------------------------------ connection

  function send(message) {
    var text = JSON.stringify(message);
    if (open) socket.send(text);
    else outbox.push(text);
  }

  function sayReady() {
    if (open && domReady) socket.send(JSON.stringify({ shell: 'ready' }));
  }

  function connect() {
    var scheme = global.location.protocol === 'https:' ? 'wss://' : 'ws://';
    socket = new WebSocket(scheme + global.location.host + '/bridge');
    var opened = false;
    socket.onopen = function () {
      opened = open = everOpened = true;
      quitSeen = false;
      retryDelay = 500;
      setStatus('');
      var waiting = outbox;
      outbox = [];
      waiting.forEach(function (text) { socket.send(text); });
      sayReady();
    };
    socket.onmessage = function (event) {
      var message;
      try {
        message = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      receive(message);
    };
    socket.onclose = function () {
      open = false;
      pending.forEach(function (p) { p.reject(new Error('connection to the program lost')); });
      pending.clear();
      if (!opened) {
        // Refused or not there: a lost session sends the browser to log in.
        global.fetch('/', { method: 'HEAD', redirect: 'manual', credentials: 'same-origin' })
          .then(function (r) {
            if (r.type === 'opaqueredirect') global.location.assign('/login');
          }, function () {});
      }
      if (quitSeen) setStatus('TovinFenn has quit. Reconnecting once it runs again…');
      else if (everOpened) setStatus('Connection to TovinFenn lost. Reconnecting…');
      global.setTimeout(connect, retryDelay);
      retryDelay = Math.min(retryDelay * 2, 8000);
    };
  }

  var external = {};
  COMMANDS.forEach(function (name) {
    external[name] = function () {
      var args = Array.prototype.slice.call(arguments);
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        pending.set(id, { resolve: resolve, reject: reject });
        send({ id: id, call: name, args: args });
      });
    };
  });
  Object.defineProperty(global, 'external', {
    value: Object.freeze(external), writable: false, configurable: false, enumerable: true
  });

  function receive(m) {
    if (m === null || typeof m !== 'object') return;
    if (typeof m.id === 'number' && pending.has(m.id)) {
      var p = pending.get(m.id);
      pending.delete(m.id);
      if ('error' in m) p.reject(new Error(String(m.error)));
      else p.resolve(m.result === null ? undefined : m.result);
      return;
    }
    if (typeof m.page === 'string') {
      var f = global[m.page];
      if (typeof f === 'function' && Array.isArray(m.args)) {
        try { f.apply(null, m.args.slice(0, 1)); } catch (e) { /* reported by boot.js */ }
      }
      return;
    }
    if (typeof m.shell === 'string' && SHELL[m.shell]) SHELL[m.shell](m);
  }

  // ----------------------------------------------------------------- dialogs

  var sheet = null;
  try {
    sheet = new CSSStyleSheet();
    sheet.replaceSync(
      'html.tf-remote button[data-action="folder"] { display: none !important; }\n' +
      '.tf-web-dialog textarea, .tf-web-dialog input[type="text"] { width: 100%; box-sizing: border-box; font: inherit; }\n' +
      '.tf-web-dialog textarea { min-height: 8em; }\n' +
      '.tf-web-dialog { width: min(560px, calc(100vw - 32px)); }\n' +
      '.tf-web-dialog .tf-info { margin: 0; text-align: center; }\n' +
      '.tf-web-dialog .tf-error { margin: 0; color: #c62828; }\n' +
      '.tf-files { max-height: 50vh; overflow: auto; margin: 0; padding: 0; list-style: none; }\n' +
      '.tf-files ul { list-style: none; padding-left: 1.4em; margin: 0; }\n' +
      '.tf-files label { display: flex; gap: 8px; align-items: center; padding: 2px 0; }\n' +
      '.tf-files .tf-size { margin-left: auto; opacity: 0.7; white-space: nowrap; }\n' +
      '.headerbar-start .tf-quit { margin-left: 12px; }\n' +
      '.tf-web-status { position: fixed; top: 0; left: 0; right: 0; padding: 6px; text-align: center;' +
      ' background: #c62828; color: #fff; z-index: 1000; }\n');
    doc.adoptedStyleSheets = doc.adoptedStyleSheets.concat([sheet]);
  } catch (e) { /* unstyled */ }

  function el(tag, attrs, children) {
    var node = doc.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) {
      if (k === 'text') node.textContent = attrs[k];
      else if (k === 'className') node.className = attrs[k];
      else node.setAttribute(k, attrs[k]);
    });
    (children || []).forEach(function (c) { if (c) node.appendChild(c); });
    return node;
  }

  var statusBar = null;
  function setStatus(text) {
    if (!doc.body) return;
    if (!statusBar) {
      statusBar = el('div', { className: 'tf-web-status', role: 'status', id: 'tf-web-status' });
      doc.body.appendChild(statusBar);
    }
    statusBar.textContent = text;
    statusBar.hidden = !text;
  }

  var dialogs = new Map();  // key -> dialog element

  /* Shows a dialog: a title, optional text, content nodes and buttons
   * [{label, value, id, primary}]; `onButton(value, dialog)` returns true to
   * close it. */
  function showDialog(key, options) {
    closeDialog(key);
    var actions = el('div', { className: 'dialog-actions' });
    var body = el('form', { method: 'dialog', className: 'dialog-body' }, [
      el('h2', { text: options.title })
    ]);
    if (options.info) body.appendChild(el('p', { className: 'tf-info', text: options.info }));
    (options.content || []).forEach(function (c) { body.appendChild(c); });
    body.appendChild(actions);
    var dialog = el('dialog', { className: 'dialog tf-web-dialog', 'data-key': key }, [body]);
    if (options.id) dialog.id = options.id;
    if (options.buttons.length === 1) actions.style.gridTemplateColumns = '1fr';
    options.buttons.forEach(function (b) {
      var button = el('button', { type: 'button', text: b.label, value: b.value });
      if (b.id) button.id = b.id;
      button.addEventListener('click', function () {
        if (options.onButton(b.value, dialog) !== false) closeDialog(key);
      });
      actions.appendChild(button);
    });
    dialog.addEventListener('cancel', function (e) {
      e.preventDefault();
      if (options.onButton(options.cancelValue, dialog) !== false) closeDialog(key);
    });
    doc.body.appendChild(dialog);
    dialogs.set(key, dialog);
    dialog.showModal();
    return dialog;
  }

  function closeDialog(key) {
    var d = dialogs.get(key);
    if (!d) return;
    dialogs.delete(key);
    if (d.open) d.close();
    d.remove();
  }

  function formatSize(bytes) {
    var units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
    var v = Number(bytes) || 0;
    var i = 0;
    while (v >= 1000 && i < units.length - 1) { v /= 1000; i++; }
    return (i === 0 ? String(v) : v.toFixed(1)) + ' ' + units[i];
  }

  var alertCount = 0;

  var SHELL = {
    hello: function (m) {
      if (m.title) doc.title = m.title;
    },
    title: function (m) {
      if (typeof m.text === 'string' && m.text) doc.title = m.text;
    },
    alert: function (m) {
      showDialog('alert-' + (++alertCount), {
        title: String(m.message || ''), info: String(m.info || ''),
        buttons: [{ label: 'Ok', value: 'ok', id: 'tf-alert-ok' }],
        onButton: function () { return true; }, cancelValue: 'ok'
      });
    },
    quitConfirm: function (m) {
      showDialog('modal-' + m.serial, {
        title: 'Quit?', info: 'Are you sure you want to quit?', id: 'tf-quit',
        buttons: [{ label: 'No', value: false }, { label: 'Yes', value: true, id: 'tf-quit-yes' }],
        cancelValue: false,
        onButton: function (value) {
          send({ shell: 'dialog', serial: m.serial, answer: value });
          return true;
        }
      });
    },
    chooseFolder: function (m) {
      var input = el('input', { type: 'text', id: 'tf-folder-path', spellcheck: 'false',
        'aria-label': 'Download folder' });
      input.value = String(m.start || '');
      var error = el('p', { className: 'tf-error', id: 'tf-folder-error', role: 'alert' });
      error.hidden = true;
      showDialog('modal-' + m.serial, {
        title: 'Download folder', info: 'The full path of a folder on the computer running TovinFenn.',
        id: 'tf-choose-folder', content: [input, error],
        buttons: [{ label: 'Cancel', value: null },
                  { label: 'Select download folder', value: 'ok', id: 'tf-folder-ok' }],
        cancelValue: null,
        onButton: function (value) {
          if (value === null) {
            send({ shell: 'dialog', serial: m.serial, answer: null });
            return true;
          }
          error.hidden = true;
          send({ shell: 'dialog', serial: m.serial, answer: input.value.trim() });
          return false;  // closes when the program accepts it
        }
      });
    },
    chooseFolderRefused: function (m) {
      var d = dialogs.get('modal-' + m.serial);
      if (!d) return;
      var error = d.querySelector('.tf-error');
      error.textContent = [m.message, m.info].filter(Boolean).join(' ');
      error.hidden = false;
    },
    dialogClosed: function (m) {
      closeDialog('modal-' + m.serial);
    },
    linksPanel: function () {
      var area = el('textarea', { id: 'tf-links-text', spellcheck: 'false',
        'aria-label': 'Magnet links, one per line' });
      showDialog('links', {
        title: 'Add torrent links', info: 'Paste magnet links, one per line.', id: 'tf-links',
        content: [area],
        buttons: [{ label: 'Cancel', value: 'cancel' }, { label: 'OK', value: 'ok', id: 'tf-links-ok' }],
        cancelValue: 'cancel',
        onButton: function (value) {
          if (value === 'ok') {
            send({ shell: 'linksPanel', text: area.value });
            return false;  // the program says whether it closes
          }
          area.value = '';
          return true;
        }
      });
    },
    linksPanelAnswer: function (m) {
      var d = dialogs.get('links');
      if (!d) return;
      if (m.close) closeDialog('links');
      else d.querySelector('textarea').value = String(m.keepText || '');
    },
    openPanel: function (m) {
      var input = el('input', { type: 'file', multiple: '', accept: '.torrent', id: 'tf-upload-files' });
      var error = el('p', { className: 'tf-error', role: 'alert' });
      error.hidden = true;
      var maxBytes = Number(m.maxBytes) || 0;
      showDialog('open', {
        title: 'Add .torrent files', info: String(m.message || ''), id: 'tf-open-panel',
        content: [input, error],
        buttons: [{ label: 'Cancel', value: 'cancel' }, { label: 'Add', value: 'ok', id: 'tf-upload-ok' }],
        cancelValue: 'cancel',
        onButton: function (value) {
          if (value !== 'ok') return true;
          var files = Array.prototype.slice.call(input.files || []);
          var tooLarge = files.filter(function (f) { return maxBytes && f.size > maxBytes; });
          if (tooLarge.length) {
            error.textContent = tooLarge[0].name + ' is larger than ' + formatSize(maxBytes) + '.';
            error.hidden = false;
            return false;
          }
          files.reduce(function (chain, f) {
            return chain.then(function () {
              return global.fetch('/upload', {
                method: 'POST', body: f, credentials: 'same-origin',
                headers: { 'X-File-Name': encodeURIComponent(f.name),
                           'Content-Type': 'application/x-bittorrent' }
              }).then(function (r) {
                if (r.ok) return;
                SHELL.alert({
                  message: 'Upload failed',
                  info: r.status === 413
                    ? f.name + ' is larger than ' + formatSize(maxBytes || 10 * 1024 * 1024) + '.'
                    : f.name + ': ' + r.status + ' ' + r.statusText
                });
              });
            });
          }, Promise.resolve()).catch(function () {});
          return true;
        }
      });
    },
    confirmTorrentAdd: function (m) { showConfirm(m); },
    closeConfirm: function (m) { closeDialog('confirm-' + m.hash); },
    quit: function () {
      quitSeen = true;
      setStatus('TovinFenn has quit.');
    }
  };

  /* The file selection window: a tree of folders and files with tri-state
   * boxes, sizes, and the "start downloads without asking" box. */
  function showConfirm(m) {
    var files = Array.isArray(m.files) ? m.files : [];
    var boxes = [];  // one per file, in order
    var root = { children: new Map(), files: [] };
    files.forEach(function (f, i) {
      var parts = String(f.path || '').split('/').filter(Boolean);
      // The torrent's own folder is its name: show what is inside it.
      if (parts.length > 1 && parts[0] === m.name) parts.shift();
      var node = root;
      for (var k = 0; k < parts.length - 1; k++) {
        if (!node.children.has(parts[k])) node.children.set(parts[k], { children: new Map(), files: [] });
        node = node.children.get(parts[k]);
      }
      node.files.push({ name: parts[parts.length - 1] || String(f.path), index: i, size: f.size, prio: f.prio });
    });
    var folderBoxes = [];
    function build(node) {
      var list = el('ul');
      var mine = [];
      node.children.forEach(function (child, name) {
        var box = el('input', { type: 'checkbox' });
        var inner = build(child);
        var size = inner.files.reduce(function (s, i) { return s + (Number(files[i].size) || 0); }, 0);
        folderBoxes.push({ box: box, files: inner.files });
        box.addEventListener('change', function () {
          inner.files.forEach(function (i) { boxes[i].checked = box.checked; });
          refresh();
        });
        list.appendChild(el('li', {}, [el('label', {}, [box, el('span', { text: name + '/' }),
          el('span', { className: 'tf-size', text: formatSize(size) })]), inner.list]));
        mine = mine.concat(inner.files);
      });
      node.files.forEach(function (f) {
        var box = el('input', { type: 'checkbox', 'data-index': String(f.index) });
        box.checked = Number(f.prio) > 0;
        box.addEventListener('change', refresh);
        boxes[f.index] = box;
        list.appendChild(el('li', {}, [el('label', {}, [box, el('span', { text: f.name }),
          el('span', { className: 'tf-size', text: formatSize(f.size) })])]));
        mine.push(f.index);
      });
      return { list: list, files: mine };
    }
    var tree = build(root);
    tree.list.className = 'tf-files';
    var dontAsk = el('input', { type: 'checkbox', id: 'tf-dont-ask' });
    dontAsk.checked = !!m.dontAsk;
    var summary = el('p', { className: 'tf-info', id: 'tf-confirm-summary' });
    var okButton = null;
    function refresh() {
      folderBoxes.forEach(function (fb) {
        var on = fb.files.filter(function (i) { return boxes[i].checked; }).length;
        fb.box.checked = on === fb.files.length && on > 0;
        fb.box.indeterminate = on > 0 && on < fb.files.length;
      });
      var chosen = 0;
      files.forEach(function (f, i) { if (boxes[i].checked) chosen += Number(f.size) || 0; });
      summary.textContent = formatSize(chosen) + ' of ' + formatSize(m.size) + ' selected, ' +
        formatSize(m.freeSpace) + ' free';
      if (okButton) okButton.disabled = chosen === 0 && !boxes.some(function (b) { return b.checked; });
    }
    var key = 'confirm-' + m.hash;
    var dialog = showDialog(key, {
      title: String(m.name || 'Download'), id: 'tf-confirm',
      content: [tree.list, summary, el('label', { className: 'check-row', for: 'tf-dont-ask' },
        [dontAsk, el('span', { text: 'Start downloads without asking' })])],
      buttons: [{ label: 'Cancel', value: false }, { label: 'OK', value: true, id: 'tf-confirm-ok' }],
      cancelValue: false,
      onButton: function (ok) {
        var prios = files.map(function (f, i) {
          if (!boxes[i].checked) return 0;
          return Number(f.prio) > 0 ? Number(f.prio) : 4;
        });
        send({ shell: 'answerConfirm', hash: m.hash, ok: ok, dontAsk: dontAsk.checked, prios: prios });
        return true;
      }
    });
    okButton = dialog.querySelector('#tf-confirm-ok');
    refresh();
  }

  /* The desktop's Quit menu item: the program asks "Quit?" in the browsers. */
  function addQuitButton() {
    var place = doc.querySelector('.headerbar-start');
    if (!place) return;
    var button = el('button', { type: 'button', id: 'tf-quit-program', className: 'tf-quit',
      title: 'Quit TovinFenn on the server', text: 'Quit' });
    button.addEventListener('click', function () { send({ shell: 'quit' }); });
    place.appendChild(button);
  }

  doc.addEventListener('DOMContentLoaded', function () {
    domReady = true;
    addQuitButton();
    sayReady();
  });
  if (domReady) addQuitButton();
  connect();
})(window);
