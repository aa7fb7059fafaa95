// The host's contract as the script sees it, through the HostProbe modules.
var P = AppHost.modules.HostProbe;
var O = AppHost.modules.HostProbeOther;

test('modules and methods: built ones only, promise methods return promises', async function () {
  eq(Object.keys(AppHost.modules).sort(), ['HostProbe', 'HostProbeOther']);
  eq(typeof P.echo, 'function');
  eq(typeof P.bare, 'function', 'a method without arguments keeps its name');
  eq(P.notBuilt, undefined, 'a method without a handler is hidden');
  var p = P.promise(null);
  ok(p instanceof Promise, 'a promise method returns its promise');
  eq(await p, { ok: true });
  eq(P.twice(function () {}), undefined, 'a callback method returns nothing');
});

test('arity and callback errors are TypeErrors at once', async function () {
  var cases = [
    function () { P.twice(); },
    function () { P.twice(function () {}, 1); },
    function () { P.echo('t', 1, true, {}, [], 'u'); },
    function () { P.twice('not a function'); },
    function () { P.promise(); },
    function () { P.promise(null, function () {}, function () {}); },
  ];
  for (var i = 0; i < cases.length; i++) {
    var thrown = null;
    try { cases[i](); } catch (e) { thrown = e; }
    ok(thrown instanceof TypeError, 'case ' + i + ' throws a TypeError');
  }
});

test('an answer arrives once; the second one is dropped', async function () {
  var answers = [];
  P.twice(function (a) { answers.push(a); });
  await sleep(200);
  eq(answers, [[null, 'first']]);
});

test('promise shapes: resolve, and reject as an Error with its fields', async function () {
  eq(await P.promise(null), { ok: true });
  var e = await rejects(P.promise('E_PROBE'));
  ok(e instanceof Error, 'an Error');
  eq([e.code, e.message, e.domain, e.nativeCode, e.userInfo], ['E_PROBE', 'probe rejection', 'HostProbe', 200, null]);
});

test('exceptions escaping a handler are answered in the failure shape', async function () {
  eq(await call(P.fail, 'runtime'), ['probe failure', 0]);
  eq(await call(P.fail, 'range'), ['index out of range', 0]);
  eq(await call(P.fail, 'other'), ['Unknown failure', 0]);
  eq(await call(O.fail, 'runtime'), ['other failure', null], 'a module with null in its failure shape');
});

test('arguments by kind', async function () {
  var good = [
    // text, integer, boolean, dictionary, array, URL -> what the handler saw
    [[null, null, null, null, null, null], [null, 0, false, null, null, null]],
    [[undefined, undefined, undefined, undefined, undefined, undefined], [null, 0, false, null, null, null]],
    [['', 3.9, 1, {}, [], 'file:///tmp/x'], ['', 3, true, {}, [], 'file:///tmp/x']],
    [['ж😀', -3.9, 0, { a: 1, b: 2.5, c: 'x', n: null, u: undefined, d: { e: [true] } }, [1, null, 'a', [2]], 'https://h/p?q'],
     ['ж😀', -3, false, { a: 1, b: 2.5, c: 'x', d: { e: [true] } }, [1, null, 'a', [2]], 'https://h/p?q']],
    [['\uD800x', 2 ** 62, true, { big: 2 ** 53 + 2, neg: -(2 ** 40) - 5 }, [0.1], ''],
     ['\uFFFDx', 2 ** 62, true, { big: 2 ** 53 + 2, neg: -(2 ** 40) - 5 }, [0.1], '']],
  ];
  for (var i = 0; i < good.length; i++) {
    var a = await call.apply(null, [P.echo].concat(good[i][0]));
    eq(a, [null, good[i][1]], 'case ' + i);
  }
  var bad = [
    [[5, 0, false, null, null, null], 'text'],
    [[null, NaN, false, null, null, null], 'i'],
    [[null, Infinity, false, null, null, null], 'i'],
    [[null, 1e19, false, null, null, null], 'i'],
    [[null, '5', false, null, null, null], 'i'],
    [[null, 0, 'true', null, null, null], 'b'],
    [[null, 0, false, [1], null, null], 'd'],
    [[null, 0, false, function () {}, null, null], 'd'],
    [[null, 0, false, null, { length: 1 }, null], 'a'],
    [[null, 0, false, null, null, 7], 'u'],
  ];
  for (var k = 0; k < bad.length; k++) {
    var r = await call.apply(null, [P.echo].concat(bad[k][0]));
    eq(r.length, 2, 'bad case ' + k);
    ok(typeof r[0] === 'string' && r[0].indexOf('HostProbe.echo: argument ' + bad[k][1] + ' ') === 0,
       'bad case ' + k + ' names module, method and argument: ' + r[0]);
    eq(r[1], 0, 'bad case ' + k);
  }
  var cyclic = {};
  cyclic.self = cyclic;
  var c = await call(P.echo, null, 0, false, cyclic, null, null);
  ok(typeof c[0] === 'string' && c[1] === 0, 'a cycle is refused');
});

test('values back to the script', async function () {
  var a = await call(P.big);
  var d = a[1];
  eq(d.int, 2 ** 53, '2^53+1 rounds as a number');
  eq(d.negative, -(2 ** 40) - 5);
  eq(d.umax, 18446744073709551615);
  eq(d.badText, 'a\uFFFDb\uFFFD', 'invalid UTF-8 becomes U+FFFD');
  ok(!('absent' in d), 'an absent value has no entry');
  eq(d.list, [null, true, 1.5], 'null stays in arrays');
});

test('textual form, truth and 64-bit value of stored entries', async function () {
  var d = { t: true, f: false, n: null, i: 5, neg: -7, x: 2.5, tenth: 0.1, s: 'true', num: '42abc', word: 'abc',
            arr: [1, 'a'], obj: { k: 1 }, one: 1, two: 2, big: 1e30, small: -1e30, fr: -3.9, k40: 2 ** 40 + 5 };
  var cases = [
    ['missing', '(null)', false, '0'], ['n', '<null>', false, '0'], ['t', '1', true, '1'], ['f', '0', false, '0'],
    ['i', '5', false, '5'], ['neg', '-7', false, '-7'], ['x', '2.5', false, '2'], ['tenth', '0.1', false, '0'],
    ['s', 'true', false, '0'], ['num', '42abc', false, '42'], ['word', 'abc', false, '0'],
    ['arr', '[1,"a"]', false, '0'], ['obj', '{"k":1}', false, '0'], ['one', '1', true, '1'], ['two', '2', false, '2'],
    ['big', '1e+30', false, '9223372036854775807'], ['small', '-1e+30', false, '-9223372036854775808'],
    ['fr', '-3.9', false, '-3'], ['k40', '1099511627781', false, '1099511627781'],
  ];
  for (var i = 0; i < cases.length; i++) {
    var r = await call(P.form, d, cases[i][0]);
    eq(r, [null, cases[i].slice(1)], cases[i][0]);
  }
});

test('one module runs its calls in order, one at a time', async function () {
  await call(P.orderLog);
  var seen = [];
  var all = [call(P.order, 1, 80), call(P.order, 2, 0), call(P.order, 3, 40), call(P.order, 4, 0)];
  all.forEach(function (p) { p.then(function (a) { seen.push(a[1]); }); });
  await Promise.all(all);
  eq(seen, [1, 2, 3, 4], 'answers in call order');
  eq((await call(P.orderLog))[1], [1, 2, 3, 4], 'run in call order');
});

test('a blocked method delays neither another module nor timers', async function () {
  var gate = call(P.waitGate);
  var t0 = Date.now();
  await sleep(50);
  ok(Date.now() - t0 < 5000, 'the timer fired while the module was blocked');
  eq(await call(O.openGate), [null, true], 'the other module answered');
  eq(await gate, [null, true], 'the gate opened in time');
});

test('handlers never run on the main thread; main-queue work always does', async function () {
  eq(await call(P.threads), [null, { handlerOnMain: false, waitOnMain: true, postOnMain: true }]);
});

test('answers from other threads', async function () {
  eq(await call(P.later, 100), [null, 'late']);
});

test('timers and microtasks in order', async function () {
  var log = [];
  await new Promise(function (done) {
    setTimeout(function () { log.push('t20'); done(); }, 20);
    setTimeout(function (a, b) { log.push('t0:' + a + b); }, 0, 'x', 'y');
    setTimeout(function () { log.push('neg'); }, -5);
    setTimeout(function () { log.push('nan'); }, NaN);
    var cleared = setTimeout(function () { log.push('cleared'); }, 0);
    clearTimeout(cleared);
    queueMicrotask(function () { log.push('m1'); });
    Promise.resolve().then(function () { log.push('p1'); });
    queueMicrotask(function () { log.push('m2'); });
    log.push('sync');
  });
  eq(log, ['sync', 'm1', 'p1', 'm2', 't0:xy', 'neg', 'nan', 't20']);
  var n = 0;
  await new Promise(function (done) {
    var id = setInterval(function (step) { n += step; if (n === 3) { clearInterval(id); done(); } }, 1, 1);
  });
  await sleep(20);
  eq(n, 3, 'an interval stops when cleared');
  var threw = false;
  try { queueMicrotask(5); } catch (e) { threw = e instanceof TypeError; }
  ok(threw, 'queueMicrotask wants a function');
});

test('initial URL without --open-url is null', async function () {
  eq(await AppHost.initialURL(), null);
});

test('URLs over the app socket: early ones wait (16 at most), listeners and unsubscribe', async function () {
  for (var i = 0; i < 18; i++) eq(await call(P.sendURL, 'velmoragost://early/' + i), [null, true]);
  await sleep(300);
  var got = [];
  var off = AppHost.onURL(function (u) { got.push(u); });
  await sleep(100);
  var expected = [];
  for (var k = 0; k < 16; k++) expected.push('velmoragost://early/' + k);
  eq(got, expected, 'the first 16 early URLs in order');

  got = [];
  var second = [];
  var off2 = AppHost.onURL(function (u) { second.push(u); });
  await call(P.sendURL, 'velmoragost://both');
  await call(P.sendURL, 'x'.repeat(9000));
  await call(P.sendURL, 'velmoragost://ж');
  await sleep(200);
  eq(got, ['velmoragost://both', 'velmoragost://ж'], 'an over-long URL is dropped');
  eq(second, ['velmoragost://both', 'velmoragost://ж']);
  off();
  await call(P.sendURL, 'velmoragost://one');
  await sleep(200);
  eq(got.length, 2, 'an unsubscribed listener hears nothing');
  eq(second[2], 'velmoragost://one');
  off2();
});
