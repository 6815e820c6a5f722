'use strict';
// Directory entry names as the protocol can carry them. Names travel as JSON text, so only a name
// whose bytes are UTF-8 can be served; any other would come back from the other side altered and
// name nothing. Such a name is shown in messages with its bytes escaped.

// fatal: a byte sequence that is not UTF-8 (overlong forms and encoded surrogates included) is
// refused instead of replaced. ignoreBOM: a name that starts with U+FEFF keeps it.
const strictUTF8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

// The name's text, or undefined when its bytes are not UTF-8.
function nameText(bytes) {
  try {
    return strictUTF8.decode(bytes);
  } catch {
    return undefined;
  }
}

// Printable ASCII as it is, a backslash and a quote behind a backslash, every other byte as \xNN:
// caf\xe9.txt for the Latin-1 bytes of "café.txt".
function escapedName(bytes) {
  let text = '';
  for (const byte of bytes) {
    if (byte === 0x5c || byte === 0x27) text += `\\${String.fromCharCode(byte)}`;
    else if (byte >= 0x20 && byte < 0x7f) text += String.fromCharCode(byte);
    else text += `\\x${byte.toString(16).padStart(2, '0')}`;
  }
  return text;
}

module.exports = { nameText, escapedName };
