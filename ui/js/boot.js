/* TovinFenn page: first script.
 *
 * The native side may call the page's functions while the page is still
 * loading (the engine reports downloads and play items as soon as it starts).
 * This file runs before everything else and defines every one of those
 * functions at once. Until the rest of the page has started, calls are kept in
 * a queue and replayed in order; afterwards they go straight to their
 * handlers. A page function never throws: failures are reported through the
 * logJsError command instead.
 */
'use strict';
(function (global) {
  var PAGE_FUNCTIONS = [
    'GetAndDrawFeaturedContent',
    'ShowFindTab',
    'ShowDownloadTab',
    'ShowPlayTab',
    'ShowSettingsTab',
    'ShowResult',
    'SetDownloadFolder',
    'RemoveDownload',
    'UpdateDownloads',
    'ShowTotalSpeeds',
    'PlayItemAdded',
    'PlayItemDeleted',
    'PlayItemMoved',
    'ClearPlayList',
    'ShowVPNWarning',
    'ShowUpdate'
  ];
  // Enough for several status passes over a thousand downloads.
  var QUEUE_LIMIT = 20000;

  var TF = global.TF = global.TF || {};
  var queue = [];
  var handlers = null;

  // Error reports are rate limited so that a fault inside a function that
  // runs a thousand times a second cannot flood the log.
  var reportWindowStart = 0;
  var reportsInWindow = 0;
  var reporting = false;

  function errorText(err) {
    try {
      if (err && typeof err === 'object') {
        var text = String(err.name || 'Error') + ': ' + String(err.message || '');
        if (typeof err.stack === 'string') text += '\n' + err.stack.slice(0, 2000);
        return text;
      }
      return String(err);
    } catch (e) {
      return 'unprintable error';
    }
  }

  function reportError(where, err) {
    if (reporting) return;
    var now = Date.now();
    if (now - reportWindowStart > 60000) {
      reportWindowStart = now;
      reportsInWindow = 0;
    }
    if (++reportsInWindow > 30) return;
    reporting = true;
    try {
      var ext = global.external;
      if (ext && typeof ext.logJsError === 'function') {
        var message = String(where) + ': ' + errorText(err);
        var result = ext.logJsError(message.slice(0, 4000));
        if (result && typeof result.then === 'function') result.then(null, function () {});
      }
    } catch (e) {
      // Nothing left to report to.
    } finally {
      reporting = false;
    }
  }

  function dispatch(name, args) {
    try {
      if (handlers) {
        var handler = handlers[name];
        if (typeof handler === 'function') handler.apply(null, args);
      } else if (queue.length < QUEUE_LIMIT) {
        queue.push([name, args]);
      }
    } catch (err) {
      reportError(name, err);
    }
  }

  PAGE_FUNCTIONS.forEach(function (name) {
    global[name] = function () {
      // Only the first argument matters: every page function takes no
      // argument or one JSON text.
      dispatch(name, arguments.length > 0 ? [arguments[0]] : []);
    };
  });

  global.addEventListener('error', function (event) {
    var where = 'uncaught';
    if (event && event.filename) where += ' at ' + event.filename + ':' + event.lineno + ':' + event.colno;
    reportError(where, event && event.error ? event.error : (event && event.message) || 'unknown error');
  });
  global.addEventListener('unhandledrejection', function (event) {
    reportError('unhandled rejection', event ? event.reason : 'unknown');
  });

  TF.PAGE_FUNCTIONS = PAGE_FUNCTIONS.slice();
  TF.reportError = reportError;
  TF.errorText = errorText;

  // Called once by app.js when everything is ready: replays what came early.
  TF.startPageFunctions = function (table) {
    handlers = table;
    var pending = queue;
    queue = [];
    for (var i = 0; i < pending.length; i++) dispatch(pending[i][0], pending[i][1]);
  };
})(window);
