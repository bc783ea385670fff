// Anchors the korrin_testing library when tests/cpp/reference/ is empty.
