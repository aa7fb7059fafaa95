// The application's side of tests/share/e2e.sh (not a bundle test of its own): three shares
// arrive, the first as the initial URL, the others over the app socket; each is read with
// AppHost.share.read, checked and printed as "SHARED <kind> <JSON>" for the script to compare
// with the container.
var arrived = [], waiting = [];
AppHost.onURL(function (u) {
  if (waiting.length) waiting.shift()(u);
  else arrived.push(u);
});

// The next opened URL; a URL that never comes fails the run after 60 s.
function nextURL() {
  if (arrived.length) return Promise.resolve(arrived.shift());
  return new Promise(function (resolve, reject) {
    var guard = setTimeout(function () { reject(new Error('no URL within 60 s')); }, 60000);
    waiting.push(function (u) { clearTimeout(guard); resolve(u); });
  });
}

function shared(answer) { console.log('SHARED ' + answer.kind + ' ' + JSON.stringify(answer)); }

function typesOf(files) { return files.map(function (f) { return f.type; }).sort(); }

test('share 1: an image and a video, handed over at start', async function () {
  var url = await AppHost.initialURL();
  ok(url && /^[a-z][a-z0-9+.-]*:\/\/dataUrl=ShareKey#media$/.test(url), 'the initial URL: ' + url);
  var a = await AppHost.share.read(url);
  eq([a.kind, a.key], ['media', 'ShareKey']);
  eq(typesOf(a.files), [0, 1], 'an image and a video');
  a.files.forEach(function (f) {
    ok(f.path.indexOf('file:///') === 0, 'a file URL: ' + f.path);
    if (f.type === 0) eq([f.thumbnail, f.duration], [undefined, undefined], 'an image has no thumbnail or length');
    else eq([typeof f.thumbnail, f.duration], ['string', 3000], 'the video has a thumbnail and its length');
  });
  shared(a);
});

test('share 2: a file over the app socket', async function () {
  var url = await nextURL();
  ok(/#file$/.test(url), url);
  var a = await AppHost.share.read(url);
  eq([a.kind, a.key, typesOf(a.files)], ['file', 'ShareKey', [2]]);
  ok(/\/note\.txt$/.test(a.files[0].path), a.files[0].path);
  shared(a);
});

test('share 3: texts keep their boundaries; a wrong kind is refused and the entry kept', async function () {
  var url = await nextURL();
  ok(/#text$/.test(url), url);
  var e = await rejects(AppHost.share.read(url.replace(/#text$/, '#media')), 'texts read as records');
  eq([e.code, e.domain, e.nativeCode], ['E_ShareData', 'ShareReceiver', 1]);
  var a = await AppHost.share.read(url);
  eq(a, { kind: 'text', key: 'ShareKey', items: ['https://example.test/a?b=1', 'x,y'],
          text: 'text:https://example.test/a?b=1,x,y' });
  shared(a);
  // The entry is read, not removed: the same URL again finds it until the next share.
  eq(await AppHost.share.read(url), a, 'read again');
  eq(await AppHost.share.read('https://example.test/x#y'), { kind: 'url', url: 'https://example.test/x#y' });
});
