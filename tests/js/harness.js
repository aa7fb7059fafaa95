// Test harness of the script bundles: put in front of each *.test.js at build time.
// test(name, async fn); ok(cond, what); eq(actual, expected, what) (deep);
// call(fn, ...args): the answer array of a callback method (fails on a second answer or after
// 30 s); rejects(promise): the error of a promise that must reject; sleep(ms).
var __tests = [];
var __current = null;

function test(name, fn) { __tests.push({ name: name, fn: fn }); }

function __fail(message) { throw new Error(message); }

function ok(cond, what) { if (!cond) __fail('not true: ' + (what || '')); }

function __same(a, b) {
  if (a === b) return a !== 0 || 1 / a === 1 / b;
  if (typeof a === 'number' && typeof b === 'number') return a !== a && b !== b;
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  var ka = Object.keys(a).sort(), kb = Object.keys(b).sort();
  if (ka.length !== kb.length) return false;
  for (var i = 0; i < ka.length; i++) {
    if (ka[i] !== kb[i] || !__same(a[ka[i]], b[kb[i]])) return false;
  }
  return true;
}

function __show(v) {
  if (v === undefined) return 'undefined';
  if (typeof v === 'number' && (v !== v || !isFinite(v) || (v === 0 && 1 / v < 0))) return String(v === 0 ? '-0' : v);
  try { return JSON.stringify(v); } catch (e) { return String(v); }
}

function eq(actual, expected, what) {
  if (!__same(actual, expected)) {
    __fail((what ? what + ': ' : '') + 'got ' + __show(actual) + ', expected ' + __show(expected));
  }
}

function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

function call(fn) {
  var args = Array.prototype.slice.call(arguments, 1);
  var owner = __current;
  return new Promise(function (resolve, reject) {
    var answers = 0;
    var timer = setTimeout(function () { reject(new Error('no answer within 30 s')); }, 30000);
    args.push(function (answer) {
      answers++;
      if (answers === 1) {
        clearTimeout(timer);
        resolve(answer);
      } else if (owner) {
        owner.errors.push('a second answer: ' + __show(answer));
      }
    });
    fn.apply(null, args);
  });
}

// A module method's failure answer [text, second]: the text ends with a line feed and no line of
// it starts with "/" (units are repository-relative). Answers the text's lines.
function failureAnswer(a, second, what) {
  what = what || '';
  eq(a.length, 2, what);
  eq(a[1], second, what);
  eq(typeof a[0], 'string', what);
  ok(a[0].charAt(a[0].length - 1) === '\n', what + ': ends with a line feed');
  var lines = a[0].split('\n');
  lines.forEach(function (l) { ok(l.charAt(0) !== '/', what + ': no absolute path: ' + l); });
  return lines;
}

function rejects(promise, what) {
  return promise.then(function (v) { __fail('resolved, expected a rejection: ' + (what || '') + ' ' + __show(v)); },
                      function (e) { return e; });
}

AppHost.registerRoot('velmoragost_mobile', function () {
  var passed = 0, failed = 0, i = 0;
  // A run that goes idle before its last test (a promise nothing will settle) ends as a failure.
  AppHost.setExitStatus(1);
  function next() {
    if (i >= __tests.length) {
      console.log(passed + ' passed, ' + failed + ' failed');
      AppHost.setExitStatus(failed ? 1 : 0);
      return;
    }
    var t = __tests[i++];
    __current = { errors: [] };
    var cur = __current;
    Promise.resolve().then(function () { return t.fn(); }).then(function () {
      // A late second answer shows up within a short wait.
      return sleep(20).then(function () { if (cur.errors.length) throw new Error(cur.errors.join('; ')); });
    }).then(function () {
      passed++;
      console.log('ok - ' + t.name);
    }, function (e) {
      failed++;
      console.log('FAIL - ' + t.name + ': ' + (e && e.message ? e.message : String(e)));
    }).then(next);
  }
  next();
});
