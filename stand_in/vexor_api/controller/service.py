"""The controller service that provisions simulator, skill and perceptor pods."""


class ControllerService:
    """Handle on the cluster controller; constructing it needs nothing."""
