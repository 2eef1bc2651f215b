#!/usr/bin/python3
"""Independent reference values for the perceptron tests (mlp_test.cpp, MlpReferenceTest).

A two-layer network, 4 inputs -> 3 ELU (alpha 1) -> 3 identity outputs, evaluated in double
precision on two samples with numpy. Prints the outputs and the input Jacobians in the form the
test keeps them. Rerun it (/usr/bin/python3 mlp_reference.py, with Debian's python3-numpy) after
changing the network and paste the result into the test.
"""
import numpy as np

W0 = np.array([[0.5, -1.0, 0.25, 2.0],
               [-0.75, 0.5, 1.5, -0.5],
               [1.0, 1.0, -2.0, 0.125]])
b0 = np.array([0.1, -0.2, 0.3])
W1 = np.array([[1.0, -0.5, 0.75],
               [0.25, 2.0, -1.0],
               [-1.5, 0.5, 0.5]])
b1 = np.array([0.05, -0.1, 0.2])
samples = [np.array([0.2, -0.4, 0.6, 0.1]), np.array([-1.0, 0.5, 0.25, -0.75])]


def elu(z):
    return np.where(z < 0, np.expm1(z), z)


def elu_derivative(z):
    return np.where(z < 0, np.exp(z), 1.0)


def fmt(values):
    return ", ".join("%.9gf" % v for v in values)


for s, x in enumerate(samples):
    z0 = W0 @ x + b0
    y = W1 @ elu(z0) + b1
    J = W1 @ np.diag(elu_derivative(z0)) @ W0
    print("// sample %d" % s)
    print("{%s}," % fmt(y))
    print("{%s}," % fmt(J.reshape(-1)))
