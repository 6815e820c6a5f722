// A test helper that exits before reading anything.
'use strict';
process.exit(3);
