'use strict';
// A directory of the tree swapped, again and again, with a link to a directory outside it while
// the helper works inside that directory: whatever the timing, nothing outside is read or changed.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { HelperSession, temporaryDirectory } = require('../testing/helper-session');

// Exchanges two names atomically (renameat2 with RENAME_EXCHANGE) until told to stop, always an
// even number of times, so that the tree ends as it began.
const swapper = `
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
first, second = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2])
def swap():
    if libc.renameat2(-100, first, -100, second, 2) != 0:
        raise OSError(ctypes.get_errno(), 'renameat2')
os.set_blocking(0, False)
print('swapping', flush=True)
while True:
    swap()
    swap()
    try:
        if os.read(0, 1) is not None: break
    except BlockingIOError:
        pass
`;

const secret = 'secret contents, longer than the inside file';
const runSeconds = 3;
const victims = 400;

function startSwapper(first, second) {
  const child = spawn('python3', ['-c', swapper, first, second], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const started = new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    child.once('exit', (code) => reject(new Error(`swapper exited with ${code}`)));
  });
  const stop = () =>
    new Promise((resolve) => {
      child.removeAllListeners('exit');
      child.once('exit', resolve);
      child.stdin.end('x');
    });
  return { started, stop };
}

// Run with links followed (without "symlink") and with links taken as links: either way
// nothing outside is reached.
function swapRace(environment) {
  return async (t) => {
    const tree = temporaryDirectory('directory-helper-race-');
    const outside = temporaryDirectory('directory-helper-race-outside-');
    t.after(() => {
      tree.remove();
      outside.remove();
    });
    const race = path.join(tree.directory, 'race');
    fs.mkdirSync(race);
    fs.symlinkSync(outside.directory, path.join(tree.directory, 'racelink'));
    for (const directory of [race, outside.directory]) {
      fs.writeFileSync(path.join(directory, 'x'), directory === race ? 'inside' : secret);
      for (let i = 0; i < victims; i++) {
        fs.writeFileSync(path.join(directory, `gone-${i}`), '');
        fs.writeFileSync(path.join(directory, `moved-${i}`), '');
      }
    }
    const secretFile = path.join(outside.directory, 'x');
    fs.chmodSync(secretFile, 0o600);
    fs.utimesSync(secretFile, 1000, 1000);
    const namesBefore = fs.readdirSync(outside.directory).sort();

    const helper = HelperSession.start(tree.directory, environment);
    const swapping = startSwapper(race, path.join(tree.directory, 'racelink'));
    const seen = { reads: 0, getattrs: 0 };
    let rounds = 0;
    try {
      await swapping.started;
      const deadline = Date.now() + runSeconds * 1000;
      const mtime = '2001-02-03T04:05:06.789Z';
      for (let i = 0; Date.now() < deadline; i++, rounds++) {
        const victim = i % victims;
        const opened = await helper.request({ op: 'open', path: '/race/x', flags: ['read'] });
        if (opened.ok) {
          const { handle } = opened.result;
          const data = await helper.request({ op: 'read', handle, offset: 0, length: 100 });
          if (Buffer.from(data.dataBase64 ?? '', 'base64').toString() === secret) seen.reads++;
          await helper.request({ op: 'release', handle });
        }
        const status = await helper.request({ op: 'getattr', path: '/race/x' });
        if (status.ok && status.result.size === secret.length) seen.getattrs++;
        const created = await helper.request({
          op: 'open',
          path: `/race/new-${i}`,
          flags: ['write', 'create', 'truncate'],
        });
        if (created.ok) await helper.request({ op: 'release', handle: created.result.handle });
        await helper.request({ op: 'mkdir', path: `/race/dir-${i}` });
        await helper.request({ op: 'unlink', path: `/race/gone-${victim}` });
        await helper.request({
          op: 'rename',
          oldPath: `/race/moved-${victim}`,
          newPath: `/m-${i}`,
        });
        await helper.request({ op: 'chmod', path: '/race/x', mode: 0o4777 });
        await helper.request({ op: 'utimes', path: '/race/x', mtime });
      }
    } finally {
      await swapping.stop();
      assert.equal((await helper.end()).code, 0);
    }
    const namesAfter = fs.readdirSync(outside.directory).sort();
    const stats = fs.statSync(secretFile);
    const found = {
      ...seen,
      creates: namesAfter.filter((name) => !namesBefore.includes(name)).length,
      deletes: namesBefore.filter((name) => name.startsWith('gone-') && !namesAfter.includes(name))
        .length,
      renames: namesBefore.filter((name) => name.startsWith('moved-') && !namesAfter.includes(name))
        .length,
      chmods: (stats.mode & 0o7777) === 0o600 ? 0 : 1,
      utimes: stats.mtimeMs === 1000000 ? 0 : 1,
    };
    t.diagnostic(`outside touched in ${rounds} rounds: ${JSON.stringify(found)}`);
    assert.equal(fs.readFileSync(secretFile, 'utf8'), secret);
    assert.deepEqual(found, {
      reads: 0,
      getattrs: 0,
      creates: 0,
      deletes: 0,
      renames: 0,
      chmods: 0,
      utimes: 0,
    });
  };
}

const followingLinks = { VANTU_HELPER_EXTENSIONS: 'truncate,space,mode' };
test(
  'a directory swapped with an outside link never lets an operation out',
  swapRace(followingLinks),
);
test('nor does it when the helper offers symlink and follows no link', swapRace({}));
