'use strict';
// "nanoseconds": times set and reported to the nanosecond; the base form stays milliseconds.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { HelperSession, temporaryDirectory } = require('../testing/helper-session');

let tree;

before(() => {
  tree = temporaryDirectory('directory-helper-nanoseconds-');
  fs.mkdirSync(path.join(tree.directory, 'times'));
});

after(() => tree.remove());

const builtAddon = path.join(__dirname, '..', '..', 'build', 'helpers', 'exact-times.node');

// With the addon each time is one utimensat; without it (VANTU_EXACT_TIMES_ADDON set empty) the
// fallback through touch lands the same times and says once what it costs.
for (const [form, environment] of [
  ['with the addon', {}],
  ['through touch', { VANTU_EXACT_TIMES_ADDON: '' }],
]) {
  test(`utimes sets the time to the nanosecond ${form}, and records report all nine digits`, async (t) => {
    if (form === 'with the addon' && !fs.existsSync(builtAddon)) {
      t.skip('exact-times.node is not built');
      return;
    }
    await landsExactTimes(environment);
  });
}

async function landsExactTimes(environment) {
  const session = HelperSession.start(tree.directory, environment);
  try {
    // [sent, the nanoseconds since 1970 it names, the form records then carry]
    const cases = [
      ['2026-01-02T03:04:05.123456789Z', 1767323045123456789n, '2026-01-02T03:04:05.123456789Z'],
      // Whole microseconds (set without touch), one digit, and before 1970.
      ['2026-01-02T03:04:05.123456Z', 1767323045123456000n, '2026-01-02T03:04:05.123456000Z'],
      ['2026-01-02T03:04:05.5Z', 1767323045500000000n, '2026-01-02T03:04:05.500000000Z'],
      ['1969-12-31T23:59:58.500000001Z', -1499999999n, '1969-12-31T23:59:58.500000001Z'],
      // Past 2^63 nanoseconds (year 2262).
      ['2400-02-29T23:59:59.999999999Z', 13574649599999999999n, '2400-02-29T23:59:59.999999999Z'],
    ];
    for (const [index, [sent, nanoseconds, reported]] of cases.entries()) {
      const file = path.join(tree.directory, 'times', `f${index}`);
      fs.writeFileSync(file, '');
      fs.utimesSync(file, 1000.25, 2000);
      await session.ok({ op: 'utimes', path: `/times/f${index}`, mtime: sent });
      const stats = fs.statSync(file, { bigint: true });
      assert.equal(stats.mtimeNs, nanoseconds, sent);
      assert.equal(stats.atimeNs, 1000250000000n, `${sent}: the access time is kept`);
      assert.equal(
        (await session.ok({ op: 'getattr', path: `/times/f${index}` })).modifiedAt,
        reported,
        sent,
      );
    }
    const listed = await session.ok({ op: 'readdir', path: '/times' });
    for (const [index, [sent, , reported]] of cases.entries()) {
      assert.equal(listed.find((record) => record.name === `f${index}`).modifiedAt, reported, sent);
    }
    for (const mtime of [
      '2026-01-02T03:04:05.1234567890Z',
      '2026-01-02T03:04:05Z',
      '2026-02-30T03:04:05.1Z',
      '2026-01-02T03:04:05.1+01:00',
      5,
    ]) {
      await session.fails({ op: 'utimes', path: '/times/f0', mtime }, 'EINVAL');
    }
  } finally {
    await session.end();
  }
  const notes = session.stderr.match(/no exact-times\.node .*running touch/g) ?? [];
  assert.equal(notes.length, environment.VANTU_EXACT_TIMES_ADDON === '' ? 1 : 0, session.stderr);
}

test('without nanoseconds offered, times keep the millisecond form both ways', async () => {
  const file = path.join(tree.directory, 'times', 'base');
  fs.writeFileSync(file, '');
  const session = HelperSession.start(tree.directory, { VANTU_HELPER_EXTENSIONS: 'none' });
  try {
    await session.fails(
      { op: 'utimes', path: '/times/base', mtime: '2026-01-02T03:04:05.123456789Z' },
      'EINVAL',
    );
    await session.ok({ op: 'utimes', path: '/times/base', mtime: '2026-01-02T03:04:05.123Z' });
    assert.equal(fs.statSync(file, { bigint: true }).mtimeNs, 1767323045123000000n);
    fs.utimesSync(file, 1000, 1767323045.123456);
    assert.equal(
      (await session.ok({ op: 'getattr', path: '/times/base' })).modifiedAt,
      '2026-01-02T03:04:05.123Z',
    );
  } finally {
    await session.end();
  }
});
