'use strict';
// Turns one request line (a byte range of the input buffer) into a request object.
const { isAscii } = require('node:buffer');

// Text of a byte range. An ASCII range (the usual case, base64 payloads included) is converted
// byte for byte, which costs about a millisecond less per MiB than UTF-8 decoding.
function textOf(buffer, start, end) {
  const bytes = buffer.subarray(start, end);
  return isAscii(bytes) ? bytes.latin1Slice() : bytes.utf8Slice();
}

// Throws a SyntaxError for a line that is not JSON.
function decodeRequest(buffer, start, end) {
  return JSON.parse(textOf(buffer, start, end));
}

module.exports = { decodeRequest, textOf };
