# One paired virtual reader, written by rdrtool as a user would.
build=$(cd "$(dirname "$STORE_SEED")/.." && pwd)
"$build/bin/rdrtool" pcsc pair "Phone of the seed" 0123456789ABCDEF0123456789abcdef01234567
