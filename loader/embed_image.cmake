# Stages one plug-in build for embedding: copies IMAGE to OUTPUT and writes OUTPUT.sha256, the
# 64-character SHA-256 text of the copied bytes themselves (no line feed).
file(COPY_FILE "${IMAGE}" "${OUTPUT}")
file(SHA256 "${OUTPUT}" digest)
file(WRITE "${OUTPUT}.sha256" "${digest}")
