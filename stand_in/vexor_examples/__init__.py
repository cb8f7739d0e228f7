"""Implementations that the example agent descriptions name by import path
(teachers, controllers, coaches, perceptors of the grid task). Installed with
the platform stand-in so that node processes can import them."""
