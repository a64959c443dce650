/* TovinFenn page: shared helpers (bridge calls, JSON, formatting, DOM). */
'use strict';
(function (global) {
  const TF = global.TF = global.TF || {};

  // ---------------------------------------------------------------- bridge

  /* Calls a native command. Arguments are strings or booleans only; JSON is
   * always sent as text. The real bridge answers with a Promise, a test or an
   * older bridge may answer directly: awaiting covers both. A missing command
   * or a failing call yields undefined and is logged. */
  async function call(name, ...args) {
    const ext = global.external;
    if (!ext || typeof ext[name] !== 'function') return undefined;
    try {
      return await ext[name](...args);
    } catch (err) {
      if (name !== 'logJsError') TF.reportError('command ' + name, err);
      return undefined;
    }
  }

  /* Calls a command whose refusal the user must see (a setting that could
   * not be saved): { value } when it was carried out, { error } with the
   * program's reason when it was not. Nothing is logged here. */
  async function attempt(name, ...args) {
    const ext = global.external;
    if (!ext || typeof ext[name] !== 'function') return { error: 'TovinFenn did not answer' };
    try {
      return { value: await ext[name](...args) };
    } catch (err) {
      const text = err !== null && typeof err === 'object' && typeof err.message === 'string' ? err.message : String(err);
      return { error: text || 'TovinFenn did not say why' };
    }
  }

  // ------------------------------------------------------------------ JSON

  /* Reads the one argument of a page function: JSON text, normally. Anything
   * that does not parse gives undefined. */
  function parseArg(arg) {
    if (typeof arg !== 'string') return (arg !== null && typeof arg === 'object') ? arg : undefined;
    try {
      return JSON.parse(arg);
    } catch (err) {
      return undefined;
    }
  }

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

  /* A text field from outside: strings as they are, numbers as text, anything
   * else empty. */
  function str(v) {
    if (typeof v === 'string') return v;
    if (typeof v === 'number' && Number.isFinite(v)) return String(v);
    return '';
  }

  /* A number from outside: numbers, or text holding only a number. */
  function num(v) {
    if (typeof v === 'number') return Number.isFinite(v) ? v : NaN;
    if (typeof v === 'string' && /^\s*[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?\s*$/.test(v)) return Number(v);
    return NaN;
  }

  function bool(v) {
    if (typeof v === 'boolean') return v;
    if (typeof v === 'number') return v !== 0;
    if (typeof v === 'string') return v === 'true' || v === '1';
    return false;
  }

  // ------------------------------------------------------------ formatting

  const UNITS = ['B', 'kB', 'MB', 'GB', 'TB', 'PB', 'EB'];

  /* Sizes in decimal units (1 kB = 1000 bytes), as GNOME and the speed limits
   * of this program use them. */
  function formatBytes(n) {
    if (!Number.isFinite(n) || n < 0) return '';
    if (n < 1000) return Math.round(n) + ' B';
    let i = 0;
    while (n >= 999.5 && i < UNITS.length - 1) { n /= 1000; i++; }
    const digits = n < 10 ? 1 : (n < 100 ? 1 : 0);
    return n.toFixed(digits) + ' ' + UNITS[i];
  }

  function formatSpeed(n) {
    if (!Number.isFinite(n) || n <= 0) return '0 B/s';
    return formatBytes(n) + '/s';
  }

  /* Seconds as 3:07 or 1:02:05. */
  function formatDuration(sec) {
    if (!Number.isFinite(sec) || sec <= 0) return '';
    sec = Math.floor(sec);
    const h = Math.floor(sec / 3600);
    const m = Math.floor((sec % 3600) / 60);
    const s = sec % 60;
    const ss = String(s).padStart(2, '0');
    return h > 0 ? h + ':' + String(m).padStart(2, '0') + ':' + ss : m + ':' + ss;
  }

  function plural(n, one, many) {
    return n + ' ' + (n === 1 ? one : many);
  }

  /* Text from outside (names, paths, messages) made safe to show: the
   * bidirectional embedding, override and isolate controls (U+202A to U+202E,
   * U+2066 to U+2069) become a visible U+FFFD, so a name can never reorder
   * itself or what follows it ("gpj.exe" cannot read "exe.jpg"). */
  const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;
  function bidiSafe(v) {
    return str(v).replace(BIDI_CONTROLS, '\uFFFD');
  }

  /* Outside text for use inside a sentence of ours: made safe, then isolated
   * (first strong isolate ... pop directional isolate), the plain-text form
   * of <bdi>, so right-to-left names keep their own order. */
  function isolate(v) {
    return '\u2068' + bidiSafe(v) + '\u2069';
  }

  /* Only links that can be handed to the engine as a torrent source. */
  function torrentLink(v) {
    if (typeof v !== 'string') return '';
    const s = v.trim();
    if (s.length === 0 || s.length > 16384) return '';
    if (/[\u0000-\u0020\u007f]/.test(s)) return '';
    if (/^magnet:\?/i.test(s) || /^https?:\/\/[^/?#\s]+/i.test(s)) return s;
    return '';
  }

  /* The key of the download an AddTorrent answer names as already in the
   * list ("listed:<key>"), or ''. */
  function alreadyListed(answer) {
    const m = /^listed:(.+)$/.exec(typeof answer === 'string' ? answer : '');
    return m ? m[1] : '';
  }

  /* The "dn" (display name) of a magnet link, if it has one. */
  function magnetName(link) {
    if (!/^magnet:\?/i.test(link)) return '';
    const m = /[?&]dn=([^&]*)/i.exec(link);
    if (!m) return '';
    try {
      return decodeURIComponent(m[1].replace(/\+/g, ' ')).trim();
    } catch (err) {
      return m[1];
    }
  }

  /* The info-hash of a magnet link, used to spot the same torrent twice. */
  function magnetHash(link) {
    const m = /[?&]xt=urn:bt[im]h:([0-9a-z]+)/i.exec(link);
    return m ? m[1].toLowerCase() : '';
  }

  function baseName(path) {
    const s = str(path).replace(/[\\/]+$/, '');
    const i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
    return i >= 0 ? s.slice(i + 1) : s;
  }

  const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

  // ------------------------------------------------------------------ DOM

  const $ = (id) => document.getElementById(id);

  /* Builds an element. Text is always set as text, never parsed as markup. */
  function el(tag, props, children) {
    const node = document.createElement(tag);
    if (props) {
      for (const key of Object.keys(props)) {
        const value = props[key];
        if (value === undefined || value === null || value === false) continue;
        if (key === 'class') node.className = value;
        else if (key === 'text') node.textContent = value;
        else if (key === 'hidden') node.hidden = true;
        else node.setAttribute(key, value === true ? '' : String(value));
      }
    }
    if (children) for (const child of children) if (child) node.appendChild(child);
    return node;
  }

  const SVG_NS = 'http://www.w3.org/2000/svg';

  function icon(name, extraClass) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('class', extraClass ? 'icon ' + extraClass : 'icon');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('focusable', 'false');
    const use = document.createElementNS(SVG_NS, 'use');
    use.setAttribute('href', '#i-' + name);
    svg.appendChild(use);
    return svg;
  }

  function setIcon(svg, name) {
    const use = svg.firstChild;
    const href = '#i-' + name;
    if (use && use.getAttribute('href') !== href) use.setAttribute('href', href);
  }

  /* Puts the elements into the container in the given order, moving only
   * those that are out of place. Keeps keyboard focus where it was. */
  function reorder(container, ordered) {
    const focused = document.activeElement;
    const hadFocus = focused && focused !== document.body && container.contains(focused);
    let cursor = container.firstElementChild;
    for (const node of ordered) {
      if (node === cursor) {
        cursor = cursor.nextElementSibling;
      } else {
        container.insertBefore(node, cursor);
      }
    }
    if (hadFocus && document.activeElement !== focused && focused.isConnected) {
      focused.focus({ preventScroll: true });
    }
  }

  /* Roving focus over the items of a list or grid: one item is in the tab
   * order, the arrow keys move between items. Controls inside the active
   * item (its buttons) are in the tab order too, so Tab reaches them next. */
  class Roving {
    constructor(container, options) {
      this.container = container;
      this.itemSelector = options.itemSelector;
      this.grid = !!options.grid;
      this.onKey = options.onKey || null;
      this.active = null;
      container.addEventListener('keydown', (e) => this.keydown(e));
      container.addEventListener('focusin', (e) => {
        const item = this.itemOf(e.target);
        if (item && item !== this.active) this.setActive(item);
      });
      container.addEventListener('mousedown', (e) => {
        const item = this.itemOf(e.target);
        if (item && item !== this.active) this.setActive(item);
      });
    }

    itemOf(target) {
      const item = target instanceof Element ? target.closest(this.itemSelector) : null;
      return item && this.container.contains(item) ? item : null;
    }

    /* Shown, as far as this list decides: the list itself may sit in a
     * hidden tab. */
    shown(node) {
      for (let n = node; n && n !== this.container; n = n.parentElement) {
        if (n.hidden) return false;
      }
      return true;
    }

    visibleItems() {
      const out = [];
      for (const node of this.container.querySelectorAll(this.itemSelector)) {
        if (this.shown(node)) out.push(node);
      }
      return out;
    }

    firstVisible() {
      for (const node of this.container.querySelectorAll(this.itemSelector)) {
        if (this.shown(node)) return node;
      }
      return null;
    }

    static setInnerTabbable(item, on) {
      for (const control of item.querySelectorAll('[data-roving-inner]')) control.tabIndex = on ? 0 : -1;
    }

    setActive(item) {
      if (this.active === item) return;
      if (this.active) {
        this.active.tabIndex = -1;
        Roving.setInnerTabbable(this.active, false);
      }
      this.active = item;
      if (item) {
        item.tabIndex = 0;
        Roving.setInnerTabbable(item, true);
      }
    }

    /* After items came, went, moved or were filtered: while the keyboard is
     * elsewhere, the first item shown is the one Tab enters; while it is in
     * the list, the current item stays unless it disappeared. */
    refresh() {
      const active = this.active;
      const usable = active && active.isConnected && this.container.contains(active) && this.shown(active);
      if (usable && this.container.contains(document.activeElement)) return;
      const first = this.firstVisible();
      if (usable && active === first) return;
      this.setActive(first);
    }

    focusItem(item) {
      if (!item) return;
      this.setActive(item);
      item.focus();
    }

    keydown(e) {
      if (e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
      const item = this.itemOf(e.target);
      if (!item) return;
      const onItem = e.target === item;
      if (onItem && this.onKey && this.onKey(e, item)) {
        e.preventDefault();
        return;
      }
      const keys = this.grid
        ? ['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Home', 'End', 'PageUp', 'PageDown']
        : ['ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown'];
      if (!keys.includes(e.key)) return;
      // Arrow keys inside a row's controls move between rows as well.
      const items = this.visibleItems();
      const index = items.indexOf(item);
      if (index < 0) return;
      let next = index;
      const perRow = this.grid ? this.columns(items) : 1;
      const page = Math.max(1, Math.floor(this.container.clientHeight / Math.max(1, item.offsetHeight)) - 1) * perRow;
      switch (e.key) {
        case 'ArrowUp': next = index - perRow; break;
        case 'ArrowDown': next = index + perRow; break;
        case 'ArrowLeft': next = index - 1; break;
        case 'ArrowRight': next = index + 1; break;
        case 'Home': next = 0; break;
        case 'End': next = items.length - 1; break;
        case 'PageUp': next = index - page; break;
        case 'PageDown': next = index + page; break;
      }
      next = Math.max(0, Math.min(items.length - 1, next));
      e.preventDefault();
      if (next !== index || !onItem) this.focusItem(items[next]);
    }

    columns(items) {
      if (items.length < 2) return 1;
      const top = items[0].offsetTop;
      let n = 1;
      while (n < items.length && items[n].offsetTop === top) n++;
      return n;
    }
  }

  /* Arrow-key behaviour of a group of role="radio" buttons. */
  function radioGroup(group, onChange) {
    const buttons = () => Array.from(group.querySelectorAll('[role="radio"]'));
    const select = (button, focus) => {
      for (const b of buttons()) {
        const on = b === button;
        b.setAttribute('aria-checked', on ? 'true' : 'false');
        b.tabIndex = on ? 0 : -1;
      }
      if (focus) button.focus();
      onChange(button);
    };
    group.addEventListener('click', (e) => {
      const button = e.target instanceof Element ? e.target.closest('[role="radio"]') : null;
      if (button && group.contains(button)) select(button, false);
    });
    group.addEventListener('keydown', (e) => {
      const list = buttons();
      const i = list.indexOf(document.activeElement);
      if (i < 0) return;
      let j = -1;
      if (e.key === 'ArrowRight' || e.key === 'ArrowDown') j = (i + 1) % list.length;
      else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') j = (i - 1 + list.length) % list.length;
      else if (e.key === 'Home') j = 0;
      else if (e.key === 'End') j = list.length - 1;
      if (j < 0) return;
      e.preventDefault();
      select(list[j], true);
    });
    return { select };
  }

  /* A short message at the bottom of the window, for `ms` milliseconds. */
  let toastTimer = 0;
  function toast(message, ms) {
    const node = $('toast');
    if (!node) return;
    node.textContent = message;
    node.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { node.hidden = true; }, ms || 4000);
  }

  /* Runs fn before the next paint; several requests in a frame run it once. */
  function frameTask(fn) {
    let pending = false;
    const run = () => {
      pending = false;
      try {
        fn();
      } catch (err) {
        TF.reportError('render', err);
      }
    };
    return function schedule() {
      if (pending) return;
      pending = true;
      global.requestAnimationFrame(run);
    };
  }

  Object.assign(TF, {
    call, attempt, parseArg, isObject, str, num, bool,
    formatBytes, formatSpeed, formatDuration, plural,
    torrentLink, alreadyListed, magnetName, magnetHash, baseName, collator, bidiSafe, isolate,
    $, el, icon, setIcon, reorder, Roving, radioGroup, toast, frameTask
  });
})(window);
