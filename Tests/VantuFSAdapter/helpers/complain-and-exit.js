// A test helper that writes to its standard error (a line ended by CR LF, one far over the line
// limit, one with a terminal escape, and a last one without a newline) and exits with status 3.
'use strict';
process.stderr.write('first line\r\n');
process.stderr.write(`${'x'.repeat(10000)}\n`);
process.stderr.write('bell \x07 and \u00e9\n');
process.stderr.write('no newline at the end');
process.exit(3);
