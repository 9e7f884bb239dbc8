# The job's image: `make image` (needs `make dist` first, which it runs).
#
# Nothing is compiled here: the build context holds the manylinux wheel and the
# wheels of its dependencies (build/wheelhouse, filled by `make image` with pip
# on the host), so a build needs Debian's mirror for python3.13 and no index.
ARG BASE=docker.io/library/debian:trixie-slim
ARG DEBIAN_FRONTEND=noninteractive

FROM ${BASE} AS venv
ARG DEBIAN_FRONTEND
RUN apt-get update \
    && apt-get install -y --no-install-recommends python3.13 python3.13-venv \
    && apt-get clean && rm -rf /var/lib/apt/lists/*
COPY build/wheelhouse/ /wheelhouse/
RUN python3.13 -m venv /opt/vaxo-ortane \
    && /opt/vaxo-ortane/bin/pip install --no-cache-dir --no-index --find-links /wheelhouse vaxo-ortane \
    && /opt/vaxo-ortane/bin/pip uninstall --yes pip

FROM ${BASE}
ARG DEBIAN_FRONTEND
# The interpreter the venv points at, and CA certificates for https mediators and registries.
RUN apt-get update \
    && apt-get install -y --no-install-recommends python3.13 ca-certificates \
    && apt-get clean && rm -rf /var/lib/apt/lists/*
COPY --from=venv /opt/vaxo-ortane /opt/vaxo-ortane
# Byte code was compiled at install; nothing is written at run time, so a
# read-only root file system works.
ENV PATH=/opt/vaxo-ortane/bin:$PATH \
    PYTHONDONTWRITEBYTECODE=1 \
    PYTHONUNBUFFERED=1
USER 10001:10001
# Exec form: the launcher is PID 1 and receives the scheduler's SIGTERM itself.
ENTRYPOINT ["prepay-enabled-flip"]
