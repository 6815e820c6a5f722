'use strict';
// Read-ahead of files read in order: every read returns the file's bytes as they are when it is
// asked, whatever was read ahead before a change through another handle, a truncate, or a write
// behind the helper's back.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const { HelperSession, temporaryDirectory } = require('../testing/helper-session');

const piece = 64 << 10;
let tree;

before(() => {
  tree = temporaryDirectory('directory-helper-read-ahead-');
});

after(() => tree.remove());

test('pieces read ahead never outlive a change to the file', async () => {
  const file = path.join(tree.directory, 'big.bin');
  fs.writeFileSync(file, crypto.randomBytes(piece * 8));
  {
    const setting = 'truncate';
    const session = HelperSession.start(tree.directory, { VANTU_HELPER_EXTENSIONS: setting });
    try {
      const opened = (flags) => session.ok({ op: 'open', path: '/big.bin', flags });
      const { handle: reader } = await opened(['read']);
      const { handle: writer } = await opened(['write']);
      // Each read must give what the file holds at that moment.
      const expectRead = async (index, why) => {
        const answer = await session.ok({
          op: 'read',
          handle: reader,
          offset: index * piece,
          length: piece,
        });
        const expected = fs.readFileSync(file).subarray(index * piece, (index + 1) * piece);
        assert.ok(Buffer.from(answer.dataBase64, 'base64').equals(expected), `${setting}: ${why}`);
      };
      await expectRead(0, 'the first piece');
      await expectRead(1, 'the second, in order: the third is read ahead');
      await session.ok({
        op: 'write',
        handle: writer,
        offset: 2 * piece + 10,
        dataBase64: Buffer.from('written through another handle').toString('base64'),
      });
      await expectRead(2, 'a piece written since it was read ahead');
      await session.ok({ op: 'truncate', path: '/big.bin', size: 3 * piece + 100 });
      await expectRead(3, 'a piece cut short since it was read ahead');
      await expectRead(5, 'out of order, past the end');
      await expectRead(1, 'out of order, back');
      await expectRead(2, 'in order again');
      const behind = fs.openSync(file, 'r+');
      fs.writeSync(behind, Buffer.from('written behind the helper'), 0, 25, 3 * piece);
      fs.closeSync(behind);
      await sleep(50);
      await expectRead(3, 'a piece written behind the helper a while ago');
      await session.ok({ op: 'release', handle: writer });
      await session.ok({ op: 'release', handle: reader });
    } finally {
      await session.end();
    }
  }
});
