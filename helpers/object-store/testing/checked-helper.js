'use strict';
// The object-store helper as `vantufs check-helper` runs it: check-helper gives every helper a
// scratch VANTU_HOME and VANTU_REPO_ROOT of its own, where this one needs a settings file and a
// bucket. This wrapper serves VANTU_CHECK_BUCKET with the state directory VANTU_CHECK_HOME in
// their place (made by make-home.sh), then runs the helper itself. For tests only.
for (const name of ['VANTU_CHECK_HOME', 'VANTU_CHECK_BUCKET']) {
  if (!process.env[name]) {
    process.stderr.write(`checked-helper: ${name} is not set\n`);
    process.exit(1);
  }
}
process.env.VANTU_HOME = process.env.VANTU_CHECK_HOME;
process.env.VANTU_REPO_ROOT = process.env.VANTU_CHECK_BUCKET;
require('../../object-store-helper.js');
