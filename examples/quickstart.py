"""First steps with kivo_sdk."""
import kivo_sdk

print(f"kivo_sdk {kivo_sdk.__version__}")
