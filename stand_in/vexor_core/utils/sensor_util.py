"""Sensor utilities: which sensors map a field of the raw simulator
observation (through the lambda text in ``lambda_str``) and which do not.

A sensor is mapped when it carries a ``lambda_str`` attribute that is not
None (an empty text still marks it mapped; callers skip it); every other
sensor is unmapped. Both functions keep the list order.
"""


def _is_mapped(sensor):
    return getattr(sensor, "lambda_str", None) is not None


def get_mapped_sensors(sensors):
    return [s for s in sensors if _is_mapped(s)]


def get_unmapped_sensors(sensors):
    return [s for s in sensors if not _is_mapped(s)]
