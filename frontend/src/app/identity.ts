// The product's identity as the page shows it.

export const PRODUCT_NAME = 'Corvane Zozi';
