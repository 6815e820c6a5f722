'use strict';
// The helper's configuration: the bucket and key prefix it serves (VANTU_REPO_ROOT) and the
// store's settings file in its state directory (VANTU_HOME/settings.json), which holds the secret
// key and is therefore refused unless only its owner, the user running the helper, can read it.
const fs = require('node:fs');
const path = require('node:path');

class SettingsError extends Error {}

// S3's rules for a bucket name: 3 to 63 characters, lower-case letters, digits, dots and hyphens,
// starting and ending with a letter or a digit.
const bucketPattern = /^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$/;

// "BUCKET" or "BUCKET/PREFIX" to {bucket, prefix}; the prefix, when there is one, ends in "/" so
// that every key is prefix + the path without its leading "/".
function servedRoot(text) {
  if (typeof text !== 'string' || text === '') {
    throw new SettingsError('VANTU_REPO_ROOT is not set (it names BUCKET or BUCKET/PREFIX)');
  }
  const slash = text.indexOf('/');
  const bucket = slash < 0 ? text : text.slice(0, slash);
  let prefix = slash < 0 ? '' : text.slice(slash + 1);
  if (!bucketPattern.test(bucket)) {
    throw new SettingsError(`VANTU_REPO_ROOT: ${JSON.stringify(bucket)} is not a bucket name`);
  }
  if (prefix !== '' && !prefix.endsWith('/')) prefix += '/';
  if (prefix.startsWith('/') || prefix.includes('//')) {
    throw new SettingsError(
      `VANTU_REPO_ROOT: the prefix ${JSON.stringify(prefix)} has an empty part`,
    );
  }
  return { bucket, prefix };
}

const stringKeys = ['endpoint', 'region', 'accessKeyId', 'secretAccessKey'];

// The settings file's contents, checked. Opened without following a link, and its mode and owner
// read from the very file that is read: a file others may read has leaked its secret already, and
// one another user owns could point the helper at a store of their choosing.
function readSettings(vantuHome, userId = process.geteuid()) {
  if (typeof vantuHome !== 'string' || vantuHome === '') {
    throw new SettingsError('VANTU_HOME is not set (it holds settings.json, spool/ and cache/)');
  }
  const file = path.join(vantuHome, 'settings.json');
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
  } catch (error) {
    throw new SettingsError(`cannot open ${file}: ${error.code ?? error.message}`);
  }
  let text;
  try {
    const stats = fs.fstatSync(fd);
    if (!stats.isFile()) throw new SettingsError(`${file} is not a regular file`);
    if (stats.uid !== userId) {
      throw new SettingsError(
        `${file} is owned by user ${stats.uid}, not by the user running the helper (${userId})`,
      );
    }
    if ((stats.mode & 0o077) !== 0) {
      const mode = (stats.mode & 0o777).toString(8).padStart(4, '0');
      throw new SettingsError(
        `${file} has mode ${mode}: it holds the secret key, so it must be readable by its owner ` +
          'only (chmod 600)',
      );
    }
    text = fs.readFileSync(fd, 'utf8');
  } finally {
    fs.closeSync(fd);
  }
  return checkedSettings(text, file);
}

function checkedSettings(text, file) {
  let settings;
  try {
    settings = JSON.parse(text);
  } catch {
    // The parser's message may quote the file's text, the secret included: only say where.
    throw new SettingsError(`${file} is not JSON`);
  }
  if (settings === null || typeof settings !== 'object' || Array.isArray(settings)) {
    throw new SettingsError(`${file} does not hold a JSON object`);
  }
  for (const key of stringKeys) {
    if (typeof settings[key] !== 'string' || settings[key] === '') {
      throw new SettingsError(`${file}: "${key}" is missing or not a string`);
    }
  }
  if (!/^https?:\/\/[^/]/.test(settings.endpoint)) {
    throw new SettingsError(`${file}: "endpoint" is not an http:// or https:// address`);
  }
  const space = settings.spaceBytes ?? 1 << 50;
  if (!Number.isSafeInteger(space) || space < 0) {
    throw new SettingsError(`${file}: "spaceBytes" is not a non-negative integer`);
  }
  return {
    endpoint: settings.endpoint,
    region: settings.region,
    forcePathStyle: settings.forcePathStyle !== false,
    accessKeyId: settings.accessKeyId,
    secretAccessKey: settings.secretAccessKey,
    spaceBytes: space,
  };
}

module.exports = { servedRoot, readSettings, SettingsError };
