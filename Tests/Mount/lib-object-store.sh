# Shared by the mount tests tagged object-store (sourced after lib.sh): mounts of buckets of the
# tests' object store, each served by the object-store helper with a state directory of its own.
# The store is the one the ctest fixture started, named by VANTU_OBJECT_STORE_DIR; without it the
# test skips. By hand: scripts/object-store.sh start DIR, then VANTU_OBJECT_STORE_DIR=DIR bash
# Tests/Mount/<test>.sh build/vantufs helpers/directory-helper.js.

if [[ -z ${VANTU_OBJECT_STORE_DIR:-} || ! -f $VANTU_OBJECT_STORE_DIR/endpoint.env ]]; then
  echo "SKIP: no object store (VANTU_OBJECT_STORE_DIR is not set)"
  exit 77
fi
SOURCE_ROOT=$(cd "$HERE/../.." && pwd)
OBJECT_HELPER=$SOURCE_ROOT/helpers/object-store-helper.js
MAKE_HOME=$SOURCE_ROOT/helpers/object-store/testing/make-home.sh

# new_bucket NAME_PART: makes a bucket of a name no other test run uses and prints it.
new_bucket() {
  local name
  name=$(printf 'vt-%s-%s-%s' "$1" "$$" "$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')" | tr 'A-Z_' 'a-z-')
  bash "$SOURCE_ROOT/scripts/object-store.sh" make-bucket "$VANTU_OBJECT_STORE_DIR" "$name" \
    >/dev/null || fail "cannot make the bucket $name"
  echo "$name"
}

# object_home HOME: a state directory HOME for the helper on the store (settings.json 0600).
object_home() {
  bash "$MAKE_HOME" "$VANTU_OBJECT_STORE_DIR" "$1" || fail "cannot make the helper's home"
}

# object_resource RESOURCE HOME REPO_ROOT: a resource directory whose mount-config.json serves
# REPO_ROOT (BUCKET or BUCKET/PREFIX) with the object-store helper and the state directory HOME.
object_resource() {
  mkdir -p "$1"
  node -e '
    const [file, vantuHome, repoRoot, helperPath] = process.argv.slice(1);
    require("fs").writeFileSync(file, JSON.stringify({ driveId: "e2e-object-store", vantuHome,
      repoRoot, helperPath }) + "\n");
  ' "$1/mount-config.json" "$2" "$3" "$OBJECT_HELPER"
}

# mount_bucket BUCKET [VANTUFS OPTIONS...]: MNT becomes a mount of BUCKET, its helper's home
# $WORK/home (made on the first call).
mount_bucket() {
  local bucket=$1
  shift
  [[ -f $WORK/home/settings.json ]] || object_home "$WORK/home"
  object_resource "$RESOURCE" "$WORK/home" "$bucket"
  mount_volume "$@"
}

# helper_pid: the process id of the helper of the mount at MNT (vantufs's child).
helper_pid() {
  local pid
  pid=$(ps -o pid= --ppid "$VANTUFS_PID" | head -n 1 | tr -d ' ')
  [[ -n $pid ]] || fail "no helper process under vantufs $VANTUFS_PID"
  echo "$pid"
}

# store_node SCRIPT ARGUMENTS...: runs node with the SDK on the path (to put objects in a bucket
# behind the mount's back), the store's settings in the environment variables of endpoint.env.
store_node() {
  local script=$1
  shift
  (set -a && source "$VANTU_OBJECT_STORE_DIR/endpoint.env" && set +a &&
     NODE_PATH=$SOURCE_ROOT/node_modules AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED=true \
       node -e "$script" "$@")
}
