# Makes into $out the plugin registry of GStreamer that gmediarender, the real
# renderer of the LAN tests, reads (GST_REGISTRY): made once for the build
# folder, before the first test starts it, rather than by every start in a
# home of its own while the whole suite runs. GStreamer still looks at the
# plugins' dates at each start and rescans one that changed.
# Run by tests/support/make-fixtures.sh.
if command -v gmediarender >/dev/null 2>&1; then
  HOME=$tmp GST_REGISTRY=$out/registry.bin gmediarender --list-outputs >/dev/null
fi
