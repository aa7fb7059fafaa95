// Wrap_Main: provider versions, the iCloud move (and a name the container already holds), file
// copies that never replace their target, and URLs that are no file.
var M = AppHost.modules.Wrap_Main;
var work = TEST_ENV.work;

test('provider versions', async function () {
  eq(await call(M.getCSPVersion), [null, '1.0.1']);
  eq(await call(M.getCSPCoreVersion), [null, '1.0.1 KC1']);
});

test('copies: file URLs and paths, never over an existing target', async function () {
  eq(await call(M.copyFile, 'file://' + work + '/a.txt', work + '/b.txt'), [null, 1]);
  eq(await call(M.copyFile, 'file://localhost' + work + '/with%20space.txt', 'file://' + work + '/spaced%20copy.txt'), [null, 1]);
  eq(await call(M.copyFile, work + '/a.txt', work + '/b.txt'), [work + '/b.txt: File exists', 0]);
  var refused = [
    [['http://example.org/a.txt', work + '/c.txt'], 'http://example.org/a.txt: not a file URL'],
    [['file://elsewhere' + work + '/a.txt', work + '/c.txt'], 'file://elsewhere' + work + '/a.txt: not a file URL'],
    [['a.txt', work + '/c.txt'], 'a.txt: not a file URL'],
    [[work + '/folder', work + '/c.txt'], work + '/folder: Not a regular file'],
    [[work + '/none.txt', work + '/c.txt'], work + '/none.txt: No such file or directory'],
    [[work + '/a.txt', work + '/no/such/c.txt'], work + '/no/such: No such file or directory'],
  ];
  for (var i = 0; i < refused.length; i++)
    eq(await call.apply(null, [M.copyFile].concat(refused[i][0])), [refused[i][1], 0], 'case ' + i);
  eq(failureAnswer(await call(M.copyFile, null, work + '/c.txt'), 0)[0],
     '-[Wrap_Main copyFile:::] Argument nsUrl can not be NULL');
});

test('iCloud: moved under its own name, never over one the container holds', async function () {
  eq(await call(M.loadToICloud, work + '/a.txt'), [null, 1]);
  eq(await call(M.loadToICloud, work + '/sub/a.txt'), [null, 0]);
  eq(await call(M.loadToICloud, work + '/none.txt'), [null, 0]);
});
